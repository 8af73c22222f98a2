/*
 * Checks how a received file gets its final name and place on disk. Each test builds its own
 * temporary folder, fills it with the names that should count as taken, then asks for a free path
 * or moves a temporary file in and looks at the result on disk. The last test covers the default
 * download folder, which depends on environment variables instead of folder contents.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/save_names.h"
#include "test_support.h"

namespace parlaneo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The stream is a temporary, so the file is written and closed when the statement ends. The "x"
// inside lets a later check tell an old file from a new one.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(UniqueSavePathTest, PicksTheFirstFreeName) {
  struct Case {
    std::vector<std::string> existing;
    std::string name;
    std::string expected;
  };
  // The number goes before the last dot, so "archive.tar.gz" gives "archive.tar (1).gz". A leading
  // dot starts no extension (".env (1)"), and a lone trailing dot is dropped ("notes (1)").
  const std::vector<Case> cases = {
      {{}, "photo.jpg", "photo.jpg"},
      {{"photo.jpg", "photo (1).jpg"}, "photo.jpg", "photo (2).jpg"},
      {{"README"}, "README", "README (1)"},
      {{".env"}, ".env", ".env (1)"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"notes."}, "notes.", "notes (1)"},
      {{"a b.c d"}, "a b.c d", "a b (1).c d"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& e : c.existing) touch(dir.path() / e);
    EXPECT_EQ(unique_save_path(dir.path(), c.name), dir.path() / c.expected) << c.name;
  }
}

TEST(UniqueSavePathTest, FolderOrDanglingLinkTakesTheName) {
  TempDir dir;
  fs::create_directories(dir.path() / "report.pdf");
  // The link's target does not exist, so a check that follows links would call this name free. It
  // must still count as taken, which pushes the result on to number 2.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "report (1).pdf");
  EXPECT_EQ(unique_save_path(dir.path(), "report.pdf"), dir.path() / "report (2).pdf");
}

TEST(UniqueSavePathTest, NameOfInvalidUtf8GetsAPlainStem) {
  TempDir dir;
  // The bytes 0xFF and 0xFE occur nowhere in UTF-8. The stem becomes "file" while ".txt" is kept.
  const std::string name = "\xff\xfe.txt";
  touch(dir.path() / name);
  EXPECT_EQ(unique_save_path(dir.path(), name), dir.path() / "file (1).txt");
}

TEST(UniqueSavePathTest, AllNumberedNamesTakenStillGivesAFreeName) {
  TempDir dir;
  touch(dir.path() / "a.txt");
  // With "a.txt" this takes 1000 names. The checks below leave the form of the new name open and
  // ask that it is free, in the same folder and still ends in ".txt".
  for (int n = 1; n <= 999; ++n) touch(dir.path() / ("a (" + std::to_string(n) + ").txt"));
  auto path = unique_save_path(dir.path(), "a.txt");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(path.parent_path(), dir.path());
  EXPECT_EQ(path.extension(), ".txt");
}

TEST(MoveIntoPlaceTest, NeverReplacesAnExistingFile) {
  TempDir dir;
  touch(dir.path() / "doc.txt");
  const fs::path tmp = dir.path() / ".incoming";
  std::ofstream(tmp) << "new";
  auto placed = move_into_place(tmp, dir.path(), "doc.txt");
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, dir.path() / "doc (1).txt");
  std::ifstream old(dir.path() / "doc.txt");
  std::string content;
  old >> content;
  EXPECT_EQ(content, "x");
  EXPECT_FALSE(fs::exists(tmp));
}

// A name from another system longer than this file system takes is shortened,
// keeping its extension, and still numbered when taken.
TEST(MoveIntoPlaceTest, NamesTooLongForTheFileSystemAreShortened) {
  TempDir dir;
  std::string name;
  // Each character takes three bytes in UTF-8, so the name has 86 * 3 + 4 = 262 bytes, more than
  // the 255 checked below.
  for (int k = 0; k < 86; ++k) name += "报";
  name += ".pdf";
  // Both rounds use the same name and folder: the first takes the shortened name, so the second
  // has to number it and still fit.
  for (const char* expected_suffix : {".pdf", " (1).pdf"}) {
    const fs::path tmp = dir.path() / ".incoming";
    std::ofstream(tmp) << "new";
    auto placed = move_into_place(tmp, dir.path(), name);
    ASSERT_TRUE(placed) << placed.error().message();
    const std::string file = placed->filename().string();
    EXPECT_LE(file.size(), 255u);
    EXPECT_TRUE(file.starts_with("报报报")) << file;
    EXPECT_TRUE(file.ends_with(expected_suffix)) << file;
    EXPECT_TRUE(fs::is_regular_file(*placed));
  }
}

TEST(MoveIntoPlaceTest, MissingSourceIsAnError) {
  TempDir dir;
  EXPECT_FALSE(move_into_place(dir.path() / "gone", dir.path(), "x"));
}

TEST(DownloadDirTest, DownloadsFolderElsePrivateTemporaryFolder) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv cfg("XDG_CONFIG_HOME", (home.path() / "cfg").string());
  EXPECT_EQ(default_download_dir(), home.path() / "Downloads" / "Parlaneo");
  ScopedEnv no_home("HOME", std::nullopt);
  const fs::path fallback = default_download_dir();
  EXPECT_EQ(fallback.filename(), "Parlaneo");
  // A parent other than the shared temporary folder shows that another folder lies between the
  // two.
  EXPECT_NE(fallback.parent_path(), fs::temp_directory_path());
}

}  // namespace
}  // namespace parlaneo::desktop
