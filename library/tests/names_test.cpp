// Names of saved transcripts: stems, free names, and creating the file
// without ever replacing what is already there.
#include "library/names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace sorvat {
namespace {

namespace fs = std::filesystem;

class SaveFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("names_test_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void touch(const std::string &name, const std::string &text = "") {
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  std::string read(const std::string &name) {
    std::ifstream in(dir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir;
};

TEST(SaveStem, NameWithoutLastExtension) {
  struct {
    const char *path, *stem;
  } cases[] = {
      {"/media/talk.final.mp3", "talk.final"},
      {"/home/a/.profile", ".profile"},
      {"/", "transcript"},
      {"", "transcript"},
      {"talk.", "talk"},
      {"/x/talk.mp3/", "talk"},
      {"/x/talk.mp3/.", "talk"},
      {"/x/..", "transcript"},
      {"..", "transcript"},
      {"/x/..talk", "."},
      {"/x/plain", "plain"},
      {"/x/bad\xFF.wav", "bad\xEF\xBF\xBD"},
  };
  for (const auto &c : cases) EXPECT_EQ(save_stem(c.path), c.stem) << c.path;
}

TEST_F(SaveFolder, FreeNameSkipsTakenNamesAndDanglingLinks) {
  EXPECT_EQ(free_file_name(dir, "talk", "txt"), dir / "talk.txt");
  touch("talk.txt");
  touch("talk 2.txt");
  EXPECT_EQ(free_file_name(dir, "talk", "txt"), dir / "talk 3.txt");
  // A link to nothing still holds its name: writing there would create the
  // link's target somewhere else.
  fs::create_symlink(dir / "missing", dir / "talk 3.txt");
  EXPECT_EQ(free_file_name(dir, "talk", "txt"), dir / "talk 4.txt");
  // A stem is one name, never a way into another folder.
  EXPECT_EQ(free_file_name(dir, "../up", "txt"), dir / ".._up.txt");
  // An unreadable folder gives the first candidate.
  EXPECT_EQ(free_file_name(dir / "absent", "talk", "txt"), dir / "absent" / "talk.txt");
}

TEST_F(SaveFolder, CreatedFileNeverReplacesOne) {
  // The proposal is taken by someone else before the save: the save moves on.
  fs::path proposed = free_file_name(dir, "talk", "md");
  ASSERT_EQ(proposed, dir / "talk.md");
  touch("talk.md", "theirs");
  fs::create_symlink(dir / "elsewhere.md", dir / "talk 2.md");

  auto saved = save_free_file(dir, "talk", "md", "ours\n");
  ASSERT_TRUE(std::holds_alternative<fs::path>(saved)) << std::get<std::string>(saved);
  EXPECT_EQ(std::get<fs::path>(saved), dir / "talk 3.md");
  EXPECT_EQ(read("talk 3.md"), "ours\n");
  EXPECT_EQ(read("talk.md"), "theirs");
  EXPECT_FALSE(fs::exists(dir / "elsewhere.md"));

  auto created = create_free_file(dir, "talk", "md");
  ASSERT_TRUE(std::holds_alternative<FreeFile>(created));
  FreeFile &file = std::get<FreeFile>(created);
  EXPECT_EQ(file.path(), dir / "talk 4.md");
  EXPECT_GE(file.fd(), 0);
  EXPECT_EQ(::write(file.fd(), "x", 1), 1);
  EXPECT_EQ(file.close(), 0);
  EXPECT_EQ(read("talk 4.md"), "x");
}

// A stem too long for the file system with the extension (and number)
// added is cut on a character boundary; the proposal and the save agree.
TEST_F(SaveFolder, LongStemsAreCutToFit) {
  std::string stem;
  for (int i = 0; i < 126; i++) stem += "\xC3\xA9";  // 252 bytes
  const std::string fits = stem.substr(0, 250);     // + ".txt" = 254; 251 would split a character
  EXPECT_EQ(free_file_name(dir, stem, "txt"), dir / (fits + ".txt"));
  auto saved = save_free_file(dir, stem, "txt", "one");
  ASSERT_TRUE(std::holds_alternative<fs::path>(saved)) << std::get<std::string>(saved);
  EXPECT_EQ(std::get<fs::path>(saved), dir / (fits + ".txt"));
  EXPECT_EQ(free_file_name(dir, stem, "txt"), dir / (stem.substr(0, 248) + " 2.txt"));
  saved = save_free_file(dir, stem, "txt", "two");
  ASSERT_TRUE(std::holds_alternative<fs::path>(saved)) << std::get<std::string>(saved);
  EXPECT_EQ(read(std::get<fs::path>(saved).filename().string()), "two");
}

TEST_F(SaveFolder, MissingFolderIsAReasonNotAFile) {
  auto saved = save_free_file(dir / "absent", "talk", "txt", "text");
  ASSERT_TRUE(std::holds_alternative<std::string>(saved));
  EXPECT_NE(std::get<std::string>(saved).find("absent/talk.txt: "), std::string::npos)
      << std::get<std::string>(saved);
}

}  // namespace
}  // namespace sorvat
