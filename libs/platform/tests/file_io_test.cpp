// File access on descriptors: only regular files open, without waiting and
// with reads that block; each other kind of file is told apart; full reads
// and positioned reads; a full write tells how much reached the descriptor.
#include "parlaneo/platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parlaneo/platform/folder_sync_failure.h"
#include "parlaneo/platform/testing.h"

namespace parlaneo::platform {
namespace {

using testing::ScopedFolderSyncFailure;
using testing::TempDir;
using testing::LoopDisk;
namespace fs = std::filesystem;

TEST(OpenRegularFile, OpensRegularFilesOnlyAndTellsTheOtherKindsApart) {
  TempDir dir;
  const fs::path file = dir.path() / "photo.jpg";
  std::ofstream(file) << "content";
  const fs::path link = dir.path() / "link";
  fs::create_symlink(file, link);
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  const fs::path socket_path = dir.path() / "socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    const char* name;
    fs::path path;
    std::error_code error;  // none: opened
  };
  const Case cases[] = {
      {"regular file", file, {}},
      {"link to a regular file", link, {}},
      {"FIFO, no writer waited for", fifo, make_error_code(FileError::fifo)},
      {"character device", "/dev/null", make_error_code(FileError::char_device)},
      // A socket cannot be opened at all.
      {"socket", socket_path, std::error_code(ENXIO, std::system_category())},
      {"folder", folder, std::make_error_code(std::errc::is_a_directory)},
      {"missing", dir.path() / "missing", std::error_code(ENOENT, std::system_category())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_regular_file(c.path);
    if (c.error) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), c.error) << opened.error().message();
      EXPECT_EQ(is_not_regular(opened.error()), c.error.category() == file_error_category());
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // Opened without waiting, yet its reads block: on FUSE and network file
    // systems a non-blocking read may answer EAGAIN, which no reader here
    // takes for anything but a failure.
    const int flags = ::fcntl(opened->get(), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0) << "a non-blocking read may answer EAGAIN";
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);
    char buffer[16];
    auto read = read_full(opened->get(), buffer);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::string(buffer, *read), "content");
  }
  ::close(listener);
  for (auto kind : {FileError::not_regular, FileError::fifo, FileError::char_device,
                    FileError::block_device, FileError::socket}) {
    EXPECT_EQ(make_error_code(kind).message(), "not a regular file");
  }
}

// The program's own files: no open follows a link, none passes to a program
// started later, a file made here is its owner's only, and each mode reads,
// appends or creates as it says.
TEST(OpenFile, EachModeOpensWithItsFlagsAndNoneFollowsALink) {
  TempDir dir;
  const fs::path file = dir.path() / "log";
  const fs::path link = dir.path() / "link";
  const fs::path missing = dir.path() / "missing";
  const std::error_code none;
  const std::error_code loop(ELOOP, std::system_category());
  const std::error_code absent(ENOENT, std::system_category());
  const std::error_code taken(EEXIST, std::system_category());

  struct Case {
    const char* name;
    OpenFor how;
    const fs::path& path;
    std::error_code error;  // none: opened
    int access;             // O_RDONLY or O_WRONLY
    bool append;
  };
  const Case cases[] = {
      {"read a file", OpenFor::read, file, none, O_RDONLY, false},
      {"read through a link", OpenFor::read, link, loop, 0, false},
      {"read a missing file", OpenFor::read, missing, absent, 0, false},
      {"append to a file", OpenFor::append, file, none, O_WRONLY, true},
      {"append through a link", OpenFor::append, link, loop, 0, false},
      {"append to a missing file", OpenFor::append, missing, absent, 0, false},
      {"append to or create a file", OpenFor::append_or_create, file, none, O_WRONLY, true},
      {"append to or create through a link", OpenFor::append_or_create, link, loop, 0, false},
      {"append to or create a missing file", OpenFor::append_or_create, missing, none, O_WRONLY,
       true},
      {"create a file that is there", OpenFor::create_new, file, taken, 0, false},
      {"create through a link", OpenFor::create_new, link, taken, 0, false},
      {"create a missing file", OpenFor::create_new, missing, none, O_WRONLY, false},
  };
  // A mask that keeps every permission bit shows the mode the file is made with.
  struct NoMask {
    mode_t before = ::umask(0);
    ~NoMask() { ::umask(before); }
  } no_mask;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(missing);
    fs::remove(link);
    std::ofstream(file) << "content";
    fs::create_symlink(file, link);
    auto opened = open_file(c.path, c.how);
    if (c.error) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), c.error) << opened.error().message();
      EXPECT_EQ(fs::exists(missing), false);
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    const int flags = ::fcntl(opened->get(), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, c.access);
    EXPECT_EQ((flags & O_APPEND) != 0, c.append);
    EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);
    if (&c.path == &missing) {
      EXPECT_EQ(fs::status(missing).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    } else if (c.access == O_WRONLY) {
      ASSERT_TRUE(write_all(opened->get(), std::string_view("+more")));
      std::ifstream in(file);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content+more");
    }
  }
}

TEST(ReadExactAt, ReadsAtTheOffsetAndFailsWhenTheFileEndsFirst) {
  TempDir dir;
  const fs::path file = dir.path() / "data";
  std::ofstream(file) << "0123456789";
  auto opened = open_regular_file(file);
  ASSERT_TRUE(opened.has_value());
  char buffer[4];
  ASSERT_TRUE(read_exact_at(opened->get(), buffer, 6).has_value());
  EXPECT_EQ(std::string(buffer, 4), "6789");
  auto past = read_exact_at(opened->get(), buffer, 7);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), make_error_code(FileError::ended_early));
}

// A write that stops part of the way says how many bytes got through, so a
// caller can count what reached the file.
TEST(WriteAll, TellsHowMuchWasWrittenBeforeAFailure) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_NONBLOCK | O_CLOEXEC), 0);
  const int capacity = ::fcntl(pipe_ends[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string bytes(static_cast<std::size_t>(capacity) + 1000, 'x');
  const WriteResult full = write_all(pipe_ends[1], bytes);
  EXPECT_FALSE(full);
  EXPECT_EQ(full.error, std::errc::resource_unavailable_try_again);
  EXPECT_EQ(full.written, static_cast<std::size_t>(capacity));

  std::string drained(static_cast<std::size_t>(capacity), '\0');
  ASSERT_EQ(read_full(pipe_ends[0], drained).value(), static_cast<std::size_t>(capacity));
  const WriteResult fits = write_all(pipe_ends[1], std::string_view("all of it"));
  EXPECT_TRUE(fits);
  EXPECT_EQ(fits.written, 9u);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

// A folder sync that cannot be made, or that fails, is reported: the entries
// renamed into the folder may not last. Shared syncs hand their result to
// every caller they covered.
TEST(SyncFolder, ReportsAFolderThatCannotBeSyncedAndEveryCallerOfAFailedSharedSync) {
  TempDir dir;
  const std::error_code io_error(EIO, std::system_category());
  struct Case {
    const char* name;
    fs::path folder;
    std::error_code injected;
    std::error_code expected;
  };
  const Case cases[] = {
      {"a folder", dir.path(), {}, {}},
      {"a missing folder", dir.path() / "missing", {}, {ENOENT, std::system_category()}},
      {"a failing disk", dir.path(), io_error, io_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inject_folder_sync_failure(c.injected);
    EXPECT_EQ(sync_folder(c.folder), c.expected);
    std::vector<std::error_code> shared(8);
    {
      std::vector<std::jthread> callers;
      for (auto& result : shared)
        callers.emplace_back([&result, &c] { result = sync_folder_shared(c.folder); });
    }
    for (const auto& result : shared) EXPECT_EQ(result, c.expected);
    inject_folder_sync_failure({});
  }
}

TEST(CreateFoldersDurably, MakesTheMissingFoldersAndTellsAFailedSyncFromAFailedMaking) {
  using Step = FolderFailure::Step;
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  fs::create_directory(dir.path() / "there");
  const std::error_code io_error(EIO, std::system_category());
  struct Case {
    const char* name;
    fs::path folder;
    std::error_code injected;
    std::optional<Step> failed;  // none: made
    std::error_code error;
  };
  const Case cases[] = {
      {"new folders in new folders", dir.path() / "a" / "b" / "c", {}, {}, {}},
      {"a folder that is there, on a failing disk", dir.path() / "there", io_error, {}, {}},
      {"a new folder on a failing disk", dir.path() / "new", io_error, Step::sync, io_error},
      {"a file in the way",
       dir.path() / "file" / "sub",
       {},
       Step::make,
       std::error_code(ENOTDIR, std::system_category())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedFolderSyncFailure failing(c.injected);
    auto made = create_folders_durably(c.folder);
    if (!c.failed) {
      EXPECT_TRUE(made.has_value()) << made.error().error.message();
      EXPECT_TRUE(fs::is_directory(c.folder));
      continue;
    }
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().step, *c.failed);
    EXPECT_EQ(made.error().error, c.error);
  }
}

// The data written through a WriteBehind is on the disk but for the last two
// windows, and where the system cannot write a range out (a pipe) nothing
// fails.
TEST(WriteBehind, LeavesAtMostTwoWindowsUnwritten) {
  constexpr std::uint64_t kWindow = 1 << 20;
  TempDir dir;
  LoopDisk disk(dir.path() / "disk.img", dir.path() / "disk");
  if (!disk.why_not().empty()) GTEST_SKIP() << "no disk that counts its writes: " << disk.why_not();
  auto file = open_file(disk.mount_point() / "data", OpenFor::create_new);
  ASSERT_TRUE(file.has_value());
  WriteBehind behind(kWindow);
  const std::string block(kWindow / 4, 'x');
  for (int n = 0; n < 24; ++n) {
    ASSERT_TRUE(write_all(file->get(), block));
    ASSERT_FALSE(behind.wrote(file->get(), block.size()));
  }
  const auto written = disk.written_bytes();
  ASSERT_TRUE(written.has_value());
  EXPECT_GE(*written, 4 * kWindow) << "all but the last two of six windows are on the disk";

  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  WriteBehind into_pipe(4);
  EXPECT_FALSE(into_pipe.wrote(pipe_ends[1], 16));
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

}  // namespace
}  // namespace parlaneo::platform
