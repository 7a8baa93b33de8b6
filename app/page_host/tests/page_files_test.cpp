/*
 * Checks the page files built into the program against the ui folder they come from, and pins the
 * fixed app settings. Each entry's compressed bytes must unpack to exactly the file under
 * SORVAT_UI_DIR. Lookup is by exact path, and damaged compressed data yields no bytes. The content
 * security policy, the main window entry and the granted shell capabilities are compared with
 * literal values.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "app/page_host/app_config.h"
#include "app/page_host/page_files.h"

namespace sorvat::app {
namespace {

std::string read_ui(const std::string &rel) {
  // The file is read in binary so that the comparison is byte for byte; a missing file fails the
  // test and gives an empty string.
  std::ifstream in(std::string(SORVAT_UI_DIR) + rel, std::ios::binary);
  EXPECT_TRUE(in) << rel;
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PageFiles, EveryEntryIsTheFileInUiWithItsType) {
  struct Case { std::string_view path, type; };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.css", "text/css; charset=utf-8"},
      {"/tokens.css", "text/css; charset=utf-8"},
      {"/locales/en.json", "application/json"},
      {"/locales/en-XA.json", "application/json"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/mascot.js", "text/javascript; charset=utf-8"},
      {"/mascot-model.js", "text/javascript; charset=utf-8"},
      {"/notices.js", "text/javascript; charset=utf-8"},
      {"/fonts/Archivo-400.woff2", "font/woff2"},
      {"/fonts/Archivo-500.woff2", "font/woff2"},
      {"/fonts/Archivo-700.woff2", "font/woff2"},
      {"/fonts/CommitMono-400.woff2", "font/woff2"},
      {"/fonts/CommitMono-700.woff2", "font/woff2"},
      {"/fonts/Archivo-OFL.txt", "text/plain; charset=utf-8"},
      {"/fonts/CommitMono-OFL.txt", "text/plain; charset=utf-8"},
  };
  // Equal counts, no duplicate paths and every case being found together mean the table and
  // page_files() list exactly the same paths.
  ASSERT_EQ(page_files().size(), std::size(cases));
  std::set<std::string_view> seen;
  for (const PageFile &f : page_files()) EXPECT_TRUE(seen.insert(f.path).second) << "twice: " << f.path;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const PageFile *f = find_page_file(c.path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->content_type, c.type);
    auto bytes = page_file_bytes(*f);
    ASSERT_TRUE(bytes);
    // Unpacked bytes are compared with the file on disk, so an embedded copy that no longer
    // matches the ui folder fails here.
    EXPECT_EQ(*bytes, read_ui(std::string(c.path)));
  }
}

TEST(PageFiles, LookupIsByExactPath) {
  // Lookup does no normalising: other case, a trailing slash, a missing leading slash, dot
  // segments, a doubled slash or a query all miss.
  for (std::string_view p : {"", "/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/", "/fonts",
                             "/fonts/", "/../ui/index.html", "//index.html", "/index.html?x"})
    EXPECT_EQ(find_page_file(p), nullptr) << p;
}

TEST(PageFiles, DamagedBytesGiveNothing) {
  const PageFile *f = find_page_file("/locales/en.json");
  ASSERT_NE(f, nullptr);
  // The good compressed bytes are copied so that the lambda can build altered entries with the
  // same path and type.
  std::vector<unsigned char> bytes(f->brotli.begin(), f->brotli.end());
  auto bytes_of = [&](std::vector<unsigned char> b) {
    return page_file_bytes(PageFile{.path = f->path, .content_type = f->content_type, .brotli = b});
  };
  // The unaltered copy must still decode, so the failures below come from the damage alone.
  EXPECT_TRUE(bytes_of(bytes));
  EXPECT_FALSE(bytes_of({})) << "empty";
  EXPECT_FALSE(bytes_of({bytes.begin(), bytes.begin() + bytes.size() / 2})) << "cut short";
  auto longer = bytes;
  longer.push_back(0x42);
  // A stream followed by extra bytes is refused as a whole rather than decoded with its tail
  // ignored.
  EXPECT_FALSE(bytes_of(longer)) << "trailing bytes";
}

TEST(PageFiles, PolicyKeepsThePageToItsOwnOriginAndTheLoopbackPlayer) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self'; media-src 'self' http://127.0.0.1:*; connect-src 'self'");
}

TEST(AppConfig, IdentityAndWindowEntry) {
  const AppIdentity &id = app_identity();
  EXPECT_EQ(id.product_name, "sorvat");
  EXPECT_EQ(id.version, "0.9.8");
  EXPECT_EQ(id.description.size(), 75u);
  EXPECT_EQ(id.origin, std::string(id.scheme) + "://app");
  const WindowEntry &w = main_window_entry();
  EXPECT_EQ(w.label, "main");
  // The window's page is stored without a leading slash, so "/" is added to look it up among the
  // page files.
  EXPECT_NE(find_page_file("/" + std::string(w.page)), nullptr) << "the window's page is not among the page files";
  EXPECT_EQ(w.width, 680);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 480);
  EXPECT_EQ(w.min_height, 480);
  EXPECT_FALSE(w.created_at_start);
  EXPECT_FALSE(w.visible_at_first);
}

// Capabilities are granted by exact name; every name outside the granted set, including the empty
// one, is denied.
TEST(AppConfig, OnlyWhatThePageUsesIsGranted) {
  struct Case { std::string_view name; bool granted; };
  const Case cases[] = {
      {"event:listen", true},          {"window:is-fullscreen", true}, {"webview:drag-drop", true},
      {"path:convert-file-src", true}, {"window:close", false},        {"window:minimize", false},
      {"window:toggle-maximize", false}, {"window:start-dragging", false}, {"dialog:open", false},
      {"dialog:save", false},          {"dialog:message", false},      {"event:emit", false},
      {"", false},
  };
  for (const Case &c : cases) EXPECT_EQ(shell_granted(c.name), c.granted) << c.name;
}

}  // namespace
}  // namespace sorvat::app
