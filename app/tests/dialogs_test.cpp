// The page's file and folder panels: what each asks the panel for and how a
// cancelled, chosen or non-file answer comes back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "headless.h"
#include "library/strings.h"

namespace sorvat::app {
namespace {

using nlohmann::json;

TEST(Dialogs, PickFiles) {
  HeadlessApp app;
  // Cancelled: no files.
  CallResult r = app.call("pick_files");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "[]");
  ASSERT_EQ(app.dialogs().size(), 1u);
  const DialogRequest asked = app.dialogs()[0];
  EXPECT_EQ(asked.kind, DialogRequest::Kind::open_files);
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].first, tr("dialog.media_files"));
  EXPECT_EQ(asked.filters[0].second.size(), 20u);
  EXPECT_EQ(asked.filters[0].second.front(), "mp3");
  EXPECT_EQ(asked.filters[0].second.back(), "amr");

  // Chosen: the panel's order, a location that is no file skipped.
  app.script_dialog({"/m/b.wav", fs::path(), "/m/a b.mp3"});
  r = app.call("pick_files");
  EXPECT_EQ(json::parse(r.json), json({"/m/b.wav", "/m/a b.mp3"}));
}

TEST(Dialogs, PickFolder) {
  HeadlessApp app;
  struct Case {
    std::optional<DialogAnswer> answer;  // none: cancelled
    bool ok;
    std::string json;
  } cases[] = {
      {std::nullopt, true, "null"},
      {DialogAnswer{"/home/u/out"}, true, "\"/home/u/out\""},
  };
  for (const Case &c : cases) {
    if (c.answer) app.script_dialog(*c.answer);
    CallResult r = app.call("pick_folder");
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.json, c.json);
  }
  EXPECT_EQ(app.dialogs().back().kind, DialogRequest::Kind::folder);
  EXPECT_TRUE(app.dialogs().back().filters.empty());

  app.script_dialog({fs::path()});
  CallResult r = app.call("pick_folder");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json)["key"], "problem.unexpected");
}

}  // namespace
}  // namespace sorvat::app
