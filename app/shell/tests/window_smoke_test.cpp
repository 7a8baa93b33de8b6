// The real window on a virtual 1440 x 900 display with a session bus of its
// own, driven by a stub page: it opens at 680 x 800, the page has the whole
// catalog before its own scripts, commands answer with Problems and refusals
// as the page expects, long calls answer right and in the order sent, 500
// events from a worker thread arrive in order, the policy blocks inline
// script, a playback copy plays and seeks through the
// loopback server, a second start hands its file to the first, and the page
// cannot be navigated away; the menu's items reach the page by id.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/recent/recent.h"
#include "library/strings.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool on_path(const char *program) {
  std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

void write_wav(const fs::path &file, double seconds) {
  const uint32_t rate = 16000, frames = uint32_t(seconds * rate), bytes = frames * 2;
  std::ofstream out(file, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char *>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char *>(&v), 2); };
  out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(rate);
  u32(rate * 2), u16(2), u16(16), out.write("data", 4), u32(bytes);
  for (uint32_t i = 0; i < frames; i++) u16(uint16_t(int16_t(8000 * std::sin(2 * M_PI * 440 * i / rate))));
}

std::string quoted(const fs::path &path) { return "'" + path.string() + "'"; }

TEST(Window, OpensServesAndBridgesUnderAVirtualDisplay) {
  if (!on_path("xvfb-run") || !on_path("dbus-run-session") || !on_path("xauth"))
    GTEST_SKIP() << "xvfb-run, xauth or dbus-run-session is missing";
  fs::path work = fs::temp_directory_path() / ("sorvat-window-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::path page = work / "page", audio = work / "cache" / "app.sorvat" / "audio";
  fs::create_directories(audio);
  fs::create_directories(work / "data");
  fs::copy(SMOKE_PAGE_DIR, page, fs::copy_options::recursive);
  fs::path wav = audio / "0123abcd.wav", second = work / "second file.m4a";
  write_wav(wav, 3.0);
  // A listed transcript's copy, so the start-up sweep of the cache keeps it.
  fs::create_directories(work / "data" / "app.sorvat" / "recent");
  auto listed = sorvat::app::write_index(work / "data" / "app.sorvat",
                                         {{.id = "0123abcd", .path = "/m/talk.wav", .name = "talk.wav"}});
  ASSERT_FALSE(listed) << *listed;
  { std::ofstream(second) << "x"; }
  std::ofstream(page / "config.js") << "\"use strict\";\nconst SMOKE = " +
                                           json{{"wav", wav.string()}, {"second", second.string()}}.dump() + ";\n";

  fs::path shot = work / "window.png";
  std::string command = "cd " + quoted(work) + " && env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS" +
                        " XDG_DATA_HOME=" + quoted(work / "data") + " XDG_CACHE_HOME=" + quoted(work / "cache") +
                        " SORVAT_SMOKE_SHOT=" + quoted(shot) + " NO_AT_BRIDGE=1 GTK_USE_PORTAL=0" +
                        " timeout -k 5 120 xvfb-run -a -s '-screen 0 1440x900x24' dbus-run-session -- " +
                        quoted(fs::path(SORVAT_BIN_DIR) / "sorvat-window-smoke") + " " + quoted(page) + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::map<std::string, json> results;
  std::string log;
  char line[1 << 16];
  while (fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (text.rfind("RESULT ", 0) != 0) {
      log += text;
      continue;
    }
    size_t space = text.find(' ', 7);
    results[text.substr(7, space - 7)] = json::parse(text.substr(space + 1), nullptr, false);
  }
  int status = pclose(pipe);
  SCOPED_TRACE("window log:\n" + log);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(results.count("timeout"));
  EXPECT_FALSE(results.count("error")) << results["error"];

  EXPECT_EQ(results["screen"], json::parse("[1440,900]"));
  EXPECT_EQ(results["window_size"], json::parse("[680,800]"));
  EXPECT_EQ(results["strings"], json::parse(sorvat::catalog_text()));
  EXPECT_EQ(results["inline"], false) << "the policy let an inline script run";
  EXPECT_EQ(results["initial"], json::array());

  const json &problem = results["problem"]["rejected"];
  ASSERT_TRUE(problem.is_object()) << results["problem"];
  EXPECT_TRUE(problem["key"].is_string());
  EXPECT_TRUE(problem["args"].is_object());
  EXPECT_TRUE(problem["detail"].is_string());
  EXPECT_TRUE(results["unknown"]["rejected"].is_string()) << results["unknown"];
  EXPECT_EQ(results["long_call"], json::parse("[[\"long\",[" + json(wav.string()).dump() + "]],[\"short\",[" +
                                               json(wav.string()).dump() + "]]]"));
  EXPECT_EQ(results["long_text"], true);

  json order = json::array();
  for (int i = 0; i < 500; i++) order.push_back(i);
  EXPECT_EQ(results["burst"], order);

  EXPECT_EQ(results["outside_url"], "");
  EXPECT_FALSE(results.count("media_error")) << results["media_error"] << " for " << results["url"];
  EXPECT_NEAR(results["duration"].get<double>(), 3.0, 0.01);
  EXPECT_NEAR(results["seeked"].get<double>(), 1.5, 0.05);

  EXPECT_EQ(results["fullscreen"], false);
  EXPECT_EQ(results["open"], json::array({second.string()}));
  EXPECT_EQ(results["shift_ctrl_s"], json::array({"app.menu::save-srt"}));
  EXPECT_EQ(results["menus"], json::array({"save-srt"}));
  EXPECT_EQ(results["stayed"], "sorvat://app/index.html");
  if (!HasFailure()) fs::remove_all(work);
}

}  // namespace
