// The window's pieces that need no display: the menu bar's data and its
// accelerators, the opening size and which resizes get saved, the bridge's
// small rules.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/menu_model.h"
#include "app/shell/page_scripts.h"
#include "app/shell/window_size.h"
#include "library/strings.h"

namespace sorvat::app::shell {
namespace {

// One line per entry: "id key accel", or the role of a standard item.
std::vector<std::string> rows(const BarMenu &menu) {
  std::vector<std::string> out;
  for (const MenuEntry &e : menu.entries) {
    switch (e.role) {
      case MenuRole::item: out.push_back(std::string(e.id) + " " + std::string(e.label_key) + " " + gtk_accelerator(e.accel)); break;
      case MenuRole::separator: out.push_back("-"); break;
      default: out.push_back("standard " + gtk_accelerator(standard_accel(e.role))); break;
    }
  }
  return out;
}

TEST(MenuBar, ItemsIdsAndAcceleratorsInOrder) {
  auto bar = menu_bar();
  ASSERT_EQ(bar.size(), 3u);
  EXPECT_EQ(bar[0].fixed_title, "sorvat");
  EXPECT_EQ(bar[1].title_key, "menu.file");
  EXPECT_EQ(bar[2].title_key, "menu.edit");
  using V = std::vector<std::string>;
  // No hide items: the application menu goes from the installer to Quit.
  EXPECT_EQ(rows(bar[0]), (V{"about menu.about ", "-", "install-cli menu.install_cli ", "-", "standard <Primary>q"}));
  EXPECT_EQ(rows(bar[1]), (V{"add menu.add <Primary>o", "-", "save-txt menu.save_txt <Primary>s",
                             "save-srt menu.save_srt <Primary><Shift>s", "save-vtt menu.save_vtt ",
                             "save-md menu.save_md ", "save-json menu.save_json ", "-", "standard <Primary>w"}));
  EXPECT_EQ(rows(bar[2]), (V{"standard <Primary>z", "standard <Primary><Shift>z", "-", "standard <Primary>x",
                             "standard <Primary>c", "standard <Primary>v", "standard <Primary>a", "-",
                             "find menu.find <Primary>f"}));
}

TEST(MenuBar, EveryLabelIsInTheCatalogAndNoShortcutIsTakenTwice) {
  std::set<std::string> accels;
  for (const BarMenu &menu : menu_bar()) {
    if (!menu.title_key.empty()) EXPECT_NE(tr(menu.title_key), menu.title_key);
    for (const MenuEntry &e : menu.entries) {
      if (e.role == MenuRole::item) EXPECT_NE(tr(e.label_key), e.label_key) << e.label_key;
      std::string accel = gtk_accelerator(e.role == MenuRole::item ? e.accel : standard_accel(e.role));
      if (!accel.empty()) EXPECT_TRUE(accels.insert(accel).second) << accel;
    }
  }
}

TEST(MenuBar, AcceleratorSyntax) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"CmdOrCtrl+O", "<Primary>o"},        {"CmdOrCtrl+Shift+S", "<Primary><Shift>s"},
      {"Ctrl+Alt+F5", "<Primary><Alt>F5"},  {"CmdOrCtrl++", "<Primary>plus"},
      {"", ""},                             {"CmdOrCtrl", ""},
      {"CmdOrCtrl+S+Shift", ""},            {"Hyper+S", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(gtk_accelerator(c.in), c.out) << c.in;
}

TEST(WindowSize, OpeningSize) {
  struct Case {
    std::optional<Size> saved;
    std::optional<Screen> screen;
    Size want;
  } cases[] = {
      {std::nullopt, Screen{1440, 900}, {680, 800}},         // 0.9 x 900 = 810, capped at 800
      {std::nullopt, Screen{1280, 720}, {680, 648}},         // floor(648)
      {Size{2000, 1500}, Screen{1440, 900}, {1440, 900}},    // never larger than the screen
      {Size{300, 200}, Screen{1440, 900}, {480, 480}},       // never under 480
      {Size{700.4, 600.5}, Screen{1440, 900}, {700, 601}},   // halves away from zero
      {std::nullopt, Screen{2880, 1800, 2}, {680, 800}},     // physical pixels over the scale
      {std::nullopt, Screen{1440, 900, 1, 20, 60}, {680, 756}},  // the frame comes off: floor(0.9 x 840)
      {std::nullopt, Screen{400, 300}, {480, 480}},          // a tiny screen still gets the minimum
      {Size{2000, 1500}, std::nullopt, {2000, 1500}},        // no screen: the saved size as it is
      {std::nullopt, std::nullopt, {680, 800}},
  };
  for (const Case &c : cases) {
    Size got = opening_size(c.saved, c.screen);
    EXPECT_EQ(got, c.want) << got.width << " x " << got.height;
  }
}

TEST(WindowSize, WhichResizesAreSaved) {
  ResizeMemory memory({680, 800});
  struct Step {
    Size now;
    bool saved;
  } steps[] = {
      {{680, 800}, false},  // the window's first report of its opening size
      {{700, 800}, true},
      {{700, 800}, false},  // the same size again
      {{680, 800}, true},   // back to the opening size after another was saved
      {{680, 800}, false},
      {{900, 700}, true},
  };
  for (const Step &s : steps) EXPECT_EQ(memory.should_save(s.now), s.saved) << s.now.width << " x " << s.now.height;
}

TEST(PageScripts, StringsScriptCarriesTheCatalogByteForByte) {
  std::string script = strings_script(catalog_text());
  ASSERT_EQ(script.rfind("window.SV_STRINGS = ", 0), 0u);
  ASSERT_EQ(script.back(), ';');
  std::string_view body(script);
  body.remove_prefix(std::string_view("window.SV_STRINGS = ").size());
  body.remove_suffix(1);
  EXPECT_EQ(body, catalog_text());
}

TEST(PageScripts, EventDeliveryKeepsOrderAndQuotesPayloads) {
  std::string script = delivery_script({{"job", "{\"id\":1}"}, {"", "[\"</script>\"]"}, {"menu", "\"x\xff\""}});
  std::string_view prefix = "window.__sv_deliver(", suffix = ");";
  ASSERT_EQ(script.rfind(prefix, 0), 0u);
  std::string args = script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
  auto batch = nlohmann::json::parse(args);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0][0], "job");
  EXPECT_EQ(batch[0][1], "{\"id\":1}");
  EXPECT_EQ(batch[1][0], "");
  EXPECT_EQ(batch[1][1], "[\"</script>\"]");
  EXPECT_EQ(batch[2][1], "\"x\xef\xbf\xbd\"");  // a stray byte cannot break the script
}

TEST(PageScripts, SmallRules) {
  for (const char *ok : {"job", "menu", "download", "a-b/c:d_e"}) EXPECT_TRUE(valid_event_name(ok)) << ok;
  for (const char *bad : {"", "job event", "job'", "é"}) EXPECT_FALSE(valid_event_name(bad)) << bad;

  EXPECT_EQ(extension_pattern("mp3"), "*.[mM][pP]3");
  EXPECT_EQ(extension_pattern("3gp"), "*.3[gG][pP]");
  EXPECT_EQ(extension_pattern("a*"), "*.[aA][*]");

  struct Case {
    const char *uri, *path;
  } cases[] = {
      {"sorvat://app/index.html", "/index.html"},
      {"sorvat://app/fonts/Archivo-400.woff2?v=1#x", "/fonts/Archivo-400.woff2"},
      {"sorvat://app", "/"},
      {"sorvat://apple/index.html", ""},
      {"file:///etc/passwd", ""},
      {"https://app/index.html", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(page_path_of(c.uri), c.path) << c.uri;

  EXPECT_EQ(reply_envelope(true, "[1]"), "{\"ok\":true,\"value\":[1]}");
  EXPECT_EQ(reply_envelope(false, "\"no\""), "{\"ok\":false,\"value\":\"no\"}");
}

TEST(PageScripts, BridgeNamesItsChannelsAndPlaybackFolder) {
  std::string script = bridge_script("/home/u/.cache/app.sorvat/audio", "http://127.0.0.1:5/t/");
  EXPECT_NE(script.find("\"/home/u/.cache/app.sorvat/audio\""), std::string::npos);
  EXPECT_NE(script.find("\"http://127.0.0.1:5/t/\""), std::string::npos);
  EXPECT_NE(script.find(kInvokeChannel), std::string::npos);
  EXPECT_EQ(script.find('%'), std::string::npos);  // every placeholder filled
  // Without a playback server no path converts.
  std::string none = bridge_script("/x", "");
  EXPECT_NE(none.find("const AUDIO_FOLDER = \"\";"), std::string::npos);
}

}  // namespace
}  // namespace sorvat::app::shell
