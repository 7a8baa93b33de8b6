// The message catalog as users and the page see it: lookups, the console
// form of a problem, the catalog file's layout, and every key the code names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "library/problem.h"
#include "library/strings.h"

namespace sorvat {
namespace {

std::string read_file(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Tr, FillsPlaceholdersAndFallsBackToTheKey) {
  struct Case {
    const char *name;
    std::string got, want;
  } cases[] = {
      {"missing key", tr("no.such_key"), "no.such_key"},
      {"missing key with pairs", tr("no.such_key", {{"host", "x"}}), "no.such_key"},
      {"plural takes other", tr("count.files", {{"n", "1"}}), "1 files"},
      {"placeholder kept without a pair", tr("download.cant_reach"), "Can't reach {host}"},
      {"placeholder filled", tr("download.cant_reach", {{"host", "models.example"}}),
       "Can't reach models.example"},
      {"unknown pair name", tr("decode.no_audio", {{"host", "x"}}), "No audio track"},
      // The first pair's value brings a second {name}: both are filled.
      {"twice filled twice", tr("download.progress", {{"got", "{total}"}, {"total", "9"}}),
       "9 of 9\xC2\xA0MB"},
      {"earlier pairs never refill", tr("download.progress", {{"total", "9"}, {"got", "{total}"}}),
       "{total} of 9\xC2\xA0MB"},
      {"later pair fills an earlier value", tr("download.cant_reach", {{"host", "{port}"}, {"port", "8"}}),
       "Can't reach 8"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Problem, ConsoleAndPageForms) {
  Problem memory{"problem.memory", {}, {}};
  EXPECT_EQ(problem_message(memory), "Not enough memory. Close other apps and try again.");
  EXPECT_EQ(problem_message(with_detail(memory, "first\nsecond")),
            "Not enough memory. Close other apps and try again. (first; second)");
  EXPECT_EQ(problem_message(decode_problem(std::nullopt)), "No audio track");
  EXPECT_EQ(decode_problem(std::nullopt).key, "decode.no_audio");
  Problem decoded = decode_problem(DecodeError{"decode.not_media", "no stream"});
  EXPECT_EQ(problem_message(decoded), "Not audio or video (no stream)");
  EXPECT_EQ(problem_message(unexpected_problem("")), "Something went wrong");
  EXPECT_EQ(problem_message(no_such_model()), "Something went wrong (no such model)");
  // Blank lines in a detail join nothing.
  struct Joined {
    const char *detail, *want;
  } joins[] = {
      {"SHA-256 ab\n\nexpected cd", "Something went wrong (SHA-256 ab; expected cd)"},
      {"\nmore than 10 bytes\nGET x", "Something went wrong (more than 10 bytes; GET x)"},
      {"last line\n", "Something went wrong (last line)"},
      {"\n\n", "Something went wrong"},
  };
  for (const Joined &j : joins) EXPECT_EQ(problem_message(unexpected_problem(j.detail)), j.want) << j.detail;
  Problem host = with_arg(with_arg(Problem{"download.cant_reach", {}, {}}, "host", "a"), "host", "b");
  EXPECT_EQ(problem_text(host), "Can't reach b");
  EXPECT_EQ(problem_from_text("out of memory while transcribing").key, "problem.memory");
  EXPECT_EQ(problem_from_text("a chunk did not come").key, "problem.unexpected");
}

TEST(Catalog, CompiledInByteForByteWithItsLayout) {
  const std::string file = read_file(SORVAT_CATALOG_FILE);
  ASSERT_EQ(std::string(catalog_text()), file) << "the built catalog is stale";
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '\n');

  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(file);
  EXPECT_EQ(doc.size(), 345u);
  std::set<std::string> plurals;
  for (auto &[key, value] : doc.items()) {
    if (value.is_object()) {
      plurals.insert(key);
      EXPECT_TRUE(value.size() == 2 && value["one"].is_string() && value["other"].is_string()) << key;
    } else {
      EXPECT_TRUE(value.is_string()) << key;
    }
  }
  EXPECT_EQ(plurals, (std::set<std::string>{"setup.waiting", "count.files", "drop.files", "save.saved_files"}));

  // Groups (the key before its first dot) are contiguous, a blank line only
  // ever falls between two groups, members are indented by two spaces.
  std::istringstream lines(file);
  std::string line, group, previous_group;
  std::set<std::string> seen_groups;
  bool blank_before = false;
  int depth = 0;
  while (std::getline(lines, line)) {
    if (line == "{" || line == "}") continue;
    if (line.empty()) {
      blank_before = true;
      continue;
    }
    if (depth == 0) {
      ASSERT_TRUE(line.rfind("  \"", 0) == 0) << "indent: " << line;
      group = line.substr(3, line.find('.') - 3);
      if (group != previous_group) {
        EXPECT_FALSE(seen_groups.count(group)) << "group split: " << group;
        seen_groups.insert(group);
      } else {
        EXPECT_FALSE(blank_before) << "blank line inside group " << group;
      }
      previous_group = group;
      if (line.back() == '{') depth = 1;
    } else {
      if (line.rfind("  }", 0) == 0) {
        depth = 0;
      } else {
        EXPECT_TRUE(line.rfind("    \"", 0) == 0) << "plural indent: " << line;
      }
    }
    blank_before = false;
  }

  // Placeholders are lower-case letters and underscores.
  std::regex mark("\\{([^}]*)\\}");
  std::regex name("[a-z_]+");
  for (auto &[key, value] : doc.items()) {
    std::string text = value.is_object() ? value["other"].get<std::string>() : value.get<std::string>();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), mark); it != std::sregex_iterator(); ++it)
      EXPECT_TRUE(std::regex_match((*it)[1].str(), name)) << key << ": " << text;
  }
}

// Every catalog key named in the code exists, and every placeholder of its
// text is given a value where the key is used.
TEST(Catalog, KeysNamedInTheCodeExistWithTheirPlaceholders) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(std::string(catalog_text()));
  std::set<std::string> groups;
  for (auto &[key, value] : doc.items()) groups.insert(key.substr(0, key.find('.')));

  // A literal counts as a key when the catalog has it, or when it stands
  // where a key goes (a problem, a lookup) even though the catalog lacks it.
  const std::regex literal("\"([a-z][a-z_]*(\\.[a-z_]+)+)\"");
  const std::regex key_place("(Problem\\s*\\{|DecodeError\\s*\\{|\\btr\\s*\\(|\\bkey\\s*=|problem_from_text\\s*\\(.*,)\\s*$");
  const std::regex mark("\\{([a-z_]+)\\}");
  const std::filesystem::path root = SORVAT_SOURCE_DIR;
  size_t checked = 0;
  for (const char *folder : {"library", "store", "cli", "app", "ui"}) {
    if (!std::filesystem::exists(root / folder)) continue;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      const std::filesystem::path &p = entry.path();
      std::string ext = p.extension().string();
      if (!entry.is_regular_file() || !(ext == ".cpp" || ext == ".h" || ext == ".inc" || ext == ".js" || ext == ".html"))
        continue;
      if (p.string().find("/tests/") != std::string::npos) continue;
      const std::string code = read_file(p);
      for (auto it = std::sregex_iterator(code.begin(), code.end(), literal); it != std::sregex_iterator(); ++it) {
        std::string key = (*it)[1].str();
        size_t at = static_cast<size_t>(it->position(0));
        size_t line_start = code.rfind('\n', at);
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        bool in_key_place = std::regex_search(code.substr(line_start, at - line_start), key_place);
        if (!doc.contains(key) && !(in_key_place && groups.count(key.substr(0, key.find('.'))))) continue;
        checked++;
        ASSERT_TRUE(doc.contains(key)) << p << " names " << key << ", which the catalog lacks";
        const auto &value = doc[key];
        std::string text = value.is_object() ? value["other"].get<std::string>() : value.get<std::string>();
        // The use: the statement holding the key and the few lines after it.
        size_t from = static_cast<size_t>(it->position(0));
        size_t end = code.find(';', from);
        for (int extra = 0; extra < 5 && end != std::string::npos; extra++) end = code.find('\n', end + 1);
        std::string use = code.substr(from, end == std::string::npos ? std::string::npos : end - from);
        for (auto m = std::sregex_iterator(text.begin(), text.end(), mark); m != std::sregex_iterator(); ++m) {
          std::string n = (*m)[1].str();
          // A page script may give it in shorthand: { label, key }.
          bool given = use.find("\"" + n + "\"") != std::string::npos || use.find(n + ":") != std::string::npos ||
                       std::regex_search(use, std::regex("[{,]\\s*" + n + "\\s*[,}]"));
          EXPECT_TRUE(given) << p << ": " << key << " leaves {" << n << "} unfilled";
        }
      }
    }
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace sorvat
