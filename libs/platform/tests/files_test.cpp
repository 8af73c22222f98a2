// Atomic whole-file writes and whole-file reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "parlaneo/platform/folder_sync_failure.h"
#include "parlaneo/platform/platform.h"
#include "parlaneo/platform/testing.h"

namespace parlaneo::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Runs whole-file writes, folder creation and whole-file reads against real files in a temporary
// folder and checks content, modes, leftovers and error codes. Tests of the fixture run under
// umask 022, so the expected modes don't depend on the caller's shell. Most of them write with
// write_file_atomic and read back with read_file, so each function is also a check on the other.
// This helper uses lstat and not stat, so a symlink would show its own mode and not its target's.
// The mask 07777 keeps the permission bits along with setuid, setgid and sticky, and drops the
// file type.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted because directory_iterator gives entries in no particular order. Callers compare the
// whole list, so a temporary file left beside the target shows up as an extra name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the test body under a known umask.
class AtomicWrite : public ::testing::Test {
 protected:
  // With 022 a plain file gets 0666 & ~022 = 0644 and a plain folder 0777 & ~022 = 0755. The umask
  // belongs to the whole process, so the old one is kept for TearDown, or later tests would run
  // under this one.
  void SetUp() override { old_mask_ = umask(022); }
  void TearDown() override { umask(old_mask_); }
  TempDir tmp_;
  mode_t old_mask_ = 0;
};

struct WriteCase {
  const char* name;
  FileProtection protection;
  bool existing;  // a file with other content and mode 0644 is there already
  mode_t file_mode;
};

TEST_F(AtomicWrite, WritesWholeContentWithTheModeOfItsProtection) {
  const WriteCase cases[] = {
      {"owner-only new", FileProtection::owner_only, false, 0600},
      {"owner-only replacing a readable file", FileProtection::owner_only, true, 0600},
      {"plain new", FileProtection::plain, false, 0644},
      {"plain replacing", FileProtection::plain, true, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case, so that names_in sees the files of this case alone.
    const fs::path dir = tmp_.path() / c.name;
    fs::create_directory(dir);
    const fs::path file = dir / "session.json";
    if (c.existing) {
      // The temporary stream closes at the end of the statement, so the old content is on file
      // before the write. Being longer, it would leave a tail if the new content were written over
      // it in place.
      std::ofstream(file) << "old content that is longer than the new one";
      // Set explicitly so that the owner-only case starts from a readable file: its 0600
      // afterwards shows that the old mode is not carried over.
      fs::permissions(file, fs::perms(0644));
    }
    // The length counts 7 bytes of JSON, the NUL and 4 bytes of tail. Without it the string would
    // end at the NUL and the case would not show that content may hold zero bytes.
    const std::string content("{\"a\":1}\0tail", 12);
    ASSERT_TRUE(write_file_atomic(file, content, c.protection).has_value());
    EXPECT_EQ(read_file(file).value(), content);
    EXPECT_EQ(mode_of(file), c.file_mode);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"session.json"});
  }
}

TEST_F(AtomicWrite, CreatesMissingParents) {
  // Both "a" and "b" are missing, so the two checks below cover intermediate folders as well as
  // the direct parent.
  const fs::path owner = tmp_.path() / "a" / "b" / "device.key";
  ASSERT_TRUE(write_file_atomic(owner, "k", FileProtection::owner_only).has_value());
  EXPECT_EQ(mode_of(tmp_.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp_.path() / "a" / "b"), 0700u);

  const fs::path plain = tmp_.path() / "c" / "d" / "config.json";
  ASSERT_TRUE(write_file_atomic(plain, "{}", FileProtection::plain).has_value());
  EXPECT_EQ(mode_of(tmp_.path() / "c" / "d"), 0755u);
  EXPECT_EQ(read_file(plain).value(), "{}");

  // An existing parent keeps its mode.
  fs::create_directory(tmp_.path() / "open");
  fs::permissions(tmp_.path() / "open", fs::perms(0755));
  ASSERT_TRUE(write_file_atomic(tmp_.path() / "open" / "f", "", FileProtection::owner_only));
  EXPECT_EQ(mode_of(tmp_.path() / "open"), 0755u);
  // Empty content still makes a file: it reads back as an empty string, not as an error.
  EXPECT_EQ(read_file(tmp_.path() / "open" / "f").value(), "");
}

// The program's own folders are the user's alone; the download and receive
// folders take the umask's mode like any other.
TEST(CreateFoldersDurably, OwnerOnlyFoldersAreSoWhateverTheUmaskAndExistingOnesStayAsTheyAre) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "open");
  fs::permissions(tmp.path() / "open", fs::perms(0755));
  // A umask of 0 removes no bits: the plain folder comes out as the full 0777, and 0700 can only
  // come from the protection asked for.
  const mode_t old_mask = umask(0);
  auto owner_only =
      create_folders_durably(tmp.path() / "open" / "a" / "b", FileProtection::owner_only);
  auto plain = create_folders_durably(tmp.path() / "open" / "c", FileProtection::plain);
  // Restored before the assertions, since a failing ASSERT returns from the test and would leave
  // the umask at 0. This test has no fixture to do it.
  umask(old_mask);
  ASSERT_TRUE(owner_only) << owner_only.error().error.message();
  ASSERT_TRUE(plain) << plain.error().error.message();
  EXPECT_EQ(mode_of(tmp.path() / "open"), 0755u);
  EXPECT_EQ(mode_of(tmp.path() / "open" / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "open" / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "open" / "c"), 0777u);
}

TEST_F(AtomicWrite, ReplacesASymlinkInsteadOfWritingThroughIt) {
  const fs::path victim = tmp_.path() / "victim";
  std::ofstream(victim) << "untouched";
  const fs::path link = tmp_.path() / "session.json";
  fs::create_symlink(victim, link);

  ASSERT_TRUE(write_file_atomic(link, "new", FileProtection::owner_only).has_value());
  // The link itself is replaced by a regular file. The victim's content is checked too, as reading
  // the new text through the link would look the same.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link).value(), "new");
  EXPECT_EQ(read_file(victim).value(), "untouched");
}

TEST_F(AtomicWrite, FailsWithoutLeavingTemporaryFiles) {
  // The target is a folder: the final rename fails.
  const fs::path dir = tmp_.path() / "target-is-folder";
  // Makes "config.json" itself a folder with another inside, and a regular file cannot be renamed
  // over a folder.
  fs::create_directories(dir / "config.json" / "inner");
  auto result = write_file_atomic(dir / "config.json", "x", FileProtection::plain);
  ASSERT_FALSE(result.has_value());
  // The error must carry a non-zero code, so that callers can test and report it.
  EXPECT_TRUE(result.error());
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"config.json"});

  // A parent that is a file.
  const fs::path file = tmp_.path() / "plain-file";
  std::ofstream(file) << "x";
  result = write_file_atomic(file / "child", "x", FileProtection::owner_only);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error() == std::errc::not_a_directory) << result.error().message();
}

// The new content is in place, but a write whose folder sync failed is not
// reported as lasting.
TEST_F(AtomicWrite, AFailedSyncOfTheFolderIsAFailedWrite) {
  // Compared below by value and category, so the sync's error has to come back unchanged.
  const std::error_code io_error(EIO, std::system_category());
  const fs::path file = tmp_.path() / "config.json";
  testing::ScopedFolderSyncFailure failing(io_error);
  auto result = write_file_atomic(file, "new", FileProtection::plain);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), io_error);
}

TEST(ReadFile, ReadsLargeFilesWholeAndReportsMissingOnes) {
  TempDir tmp;
  std::string big(300'000, '\0');
  // 7 is odd, so the bytes run through all 256 values before repeating, NUL and line ends
  // included; index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(write_file_atomic(tmp.path() / "big", big, FileProtection::plain).has_value());
  EXPECT_EQ(read_file(tmp.path() / "big").value(), big);

  auto missing = read_file(tmp.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error() == std::errc::no_such_file_or_directory) << missing.error().message();
}

// State files are read without blocking and without reading past a limit:
// a FIFO, a device or an endless file is refused before the first read.
TEST(ReadFile, RefusesWhatIsNotARegularFileOfBoundedSize) {
  TempDir tmp;
  // Nothing opens the other end, so a plain blocking open for reading would hang the test here.
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = tmp.path() / "zero";
  fs::create_symlink("/dev/zero", zero);
  const fs::path folder = tmp.path() / "folder";
  fs::create_directory(folder);
  const fs::path at_limit = tmp.path() / "at-limit";
  // The pair of sizes pins the limit as inclusive: with a limit of 1000, 1000 bytes are read and
  // 1001 are refused.
  std::ofstream(at_limit) << std::string(1000, 'x');
  const fs::path over = tmp.path() / "over";
  std::ofstream(over) << std::string(1001, 'x');
  const fs::path link = tmp.path() / "link";
  fs::create_symlink(at_limit, link);

  struct Case {
    const char* name;
    fs::path path;
    std::error_code error;  // none: read whole
  };
  const Case cases[] = {
      {"FIFO", fifo, make_error_code(FileError::fifo)},
      {"link to /dev/zero", zero, make_error_code(FileError::char_device)},
      {"folder", folder, std::make_error_code(std::errc::is_a_directory)},
      {"over the limit", over, make_error_code(FileError::too_large)},
      {"at the limit", at_limit, {}},
      {"link to a regular file", link, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = read_file(c.path, 1000);
    // A default error_code is zero and tests false, which is how the last two rows ask for a
    // successful read. The link row shows that links are followed; only what they lead to is
    // judged.
    if (!c.error) {
      ASSERT_TRUE(text.has_value()) << text.error().message();
      EXPECT_EQ(*text, std::string(1000, 'x'));
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error(), c.error) << text.error().message();
    }
  }
  EXPECT_EQ(make_error_code(FileError::fifo).message(), "not a regular file");
  EXPECT_EQ(make_error_code(FileError::too_large).message(), "file too large to read");
}

}  // namespace
}  // namespace parlaneo::platform
