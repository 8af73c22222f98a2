/*
 * Checks the steps that take an offered file name to a stored file. The name is first stripped of
 * what could leave the folder, the data goes to a newly created ".part" file, and that file moves
 * to a name nothing holds yet, numbered if needed. The cases work in fresh temporary folders and
 * judge results by paths, sizes and permissions on disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "lan_fixture.h"
#include "parlaneo/lan/listen.h"
#include "receive_file.h"

namespace parlaneo::lan {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Leaves exactly one byte, so a later size of 1 shows that the file was not overwritten.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

constexpr std::uint64_t kWindow = LanTuning{}.write_behind_bytes;

TEST(SanitizeFileName, KeepsAPlainNameOnly) {
  // Removal comes before the check for special names: "/.." loses its slash, becomes ".." and so
  // ends as "file". Strings holding a NUL need an explicit length, and the literals are split
  // after \x85 because the hex escape would take in the following "b".
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b:c\\d.txt", "abcd.txt"},
      {"../../etc/passwd", "....etcpasswd"},
      {"..", "file"},
      {".", "file"},
      {"/..", "file"},
      {"", "file"},
      {std::string("\x01\x1f\x7f", 3), "file"},
      {"a\xc2\x85" "b\xc2\xa0" "c", "ab\xc2\xa0" "c"},
      {" 报告 .pdf. ", " 报告 .pdf. "},
      {std::string("x\0y", 3), "xy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
}

TEST(UniqueReceivePath, NumbersBeforeTheLastDot) {
  struct Case {
    std::vector<std::string> existing;
    std::string name;
    std::string expected;
  };
  // A leading dot starts no extension, so ".env" is numbered at its end, and a trailing dot with
  // nothing after it is dropped.
  const Case cases[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report (1).pdf"},
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{".env"}, ".env", ".env (1)"},
      {{"report."}, "report.", "report (1)"},
      {{"README"}, "README", "README (1)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& e : c.existing) touch(dir.path() / e);
    EXPECT_EQ(detail::unique_receive_path(dir.path(), c.name), dir.path() / c.expected) << c.name;
  }
}

TEST(UniqueReceivePath, DanglingLinkCountsAsTakenAndAllTakenGivesNone) {
  TempDir dir;
  // A check that follows links would report this name as free, since the target does not exist.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "a.txt");
  EXPECT_EQ(detail::unique_receive_path(dir.path(), "a.txt"), dir.path() / "a (1).txt");
  touch(dir.path() / "b");
  // With "b" itself this takes 1000 names; 999 is the last number tried.
  for (int n = 1; n <= 999; ++n) touch(dir.path() / ("b (" + std::to_string(n) + ")"));
  EXPECT_FALSE(detail::unique_receive_path(dir.path(), "b"));
}

TEST(TempFile, CreatedExclusivelyWithoutFollowingLinks) {
  TempDir dir;
  TempDir elsewhere;
  const fs::path target = elsewhere.path() / "victim";
  touch(target);
  fs::create_symlink(target, dir.path() / "a.txt.part");
  auto temp = detail::TempFile::create(dir.path(), "a.txt", kWindow);
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->path(), dir.path() / "a.txt (1).part");
  auto second = detail::TempFile::create(dir.path(), "a.txt", kWindow);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path(), dir.path() / "a.txt (2).part");
  EXPECT_EQ(fs::status(second->path()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write)
      << "the temporary file is the user's alone";
  EXPECT_EQ(fs::file_size(target), 1u) << "the link's target is untouched";
}

TEST(TempFile, EveryNumberedNameTakenStillGivesAFreshOne) {
  TempDir dir;
  touch(dir.path() / "x.part");
  for (int n = 1; n < 1000; ++n) touch(dir.path() / ("x (" + std::to_string(n) + ").part"));
  auto temp = detail::TempFile::create(dir.path(), "x", kWindow);
  ASSERT_TRUE(temp) << temp.error().display();
  EXPECT_EQ(fs::file_size(temp->path()), 0u);
  // Only the prefix is checked, as x (1) to x (999) are taken.
  EXPECT_TRUE(temp->path().filename().string().starts_with("x (")) << temp->path();
}

TEST(TempFile, MoveNeverReplacesAnExistingFile) {
  TempDir dir;
  touch(dir.path() / "a.txt");
  auto temp = detail::TempFile::create(dir.path(), "a.txt", kWindow);
  const std::uint8_t data[] = {'n', 'e', 'w'};
  ASSERT_TRUE(temp->write(data));
  ASSERT_TRUE(temp->close());
  // The three bytes written tell the moved file from the one-byte file already there.
  auto moved = temp->move_to_free_name(dir.path(), "a.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, dir.path() / "a (1).txt");
  EXPECT_EQ(fs::file_size(dir.path() / "a.txt"), 1u);
  EXPECT_EQ(fs::file_size(*moved), 3u);
  EXPECT_FALSE(fs::exists(dir.path() / "a.txt.part"));
}

TEST(TempFile, DroppedTemporaryIsRemoved) {
  TempDir dir;
  {
    // The inner scope ends the object's life without a move, before the folder is checked.
    auto temp = detail::TempFile::create(dir.path(), "x", kWindow);
    ASSERT_TRUE(temp);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace parlaneo::lan
