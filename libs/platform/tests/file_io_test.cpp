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

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parlaneo/platform/file_faults.h"
#include "parlaneo/platform/folder_sync_failure.h"
#include "parlaneo/platform/testing.h"

namespace parlaneo::platform {
namespace {

using testing::FileStep;
using testing::ScopedFileFault;
using testing::ScopedFolderSyncFailure;
using testing::read_text;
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

// What a write beside a file leaves when it is cut short goes; the files
// beside other names, and the file itself, stay.
TEST(RemoveFilesLeftBeside, RemovesOnlyThoseMadeBesideThatName) {
  TempDir dir;
  const std::filesystem::path record = dir.path() / "record.json";
  std::ofstream(record) << "{}";
  std::vector<std::filesystem::path> left;
  for (const auto& name : {record, dir.path() / "record.json.old", dir.path() / "other"}) {
    auto beside = create_file_beside(name, 0600);
    ASSERT_TRUE(beside) << name;
    left.push_back(beside->path);
  }
  EXPECT_EQ(remove_files_left_beside(record), std::vector{left[0]});
  EXPECT_FALSE(std::filesystem::exists(left[0]));
  EXPECT_TRUE(std::filesystem::exists(left[1]));
  EXPECT_TRUE(std::filesystem::exists(left[2]));
  EXPECT_TRUE(std::filesystem::exists(record));
  EXPECT_TRUE(remove_files_left_beside(dir.path() / "missing" / "x").empty());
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
    ScopedFolderSyncFailure failing(c.injected);
    EXPECT_EQ(sync_folder(c.folder), c.expected);
    std::vector<std::error_code> shared(8);
    {
      std::vector<std::jthread> callers;
      for (auto& result : shared)
        callers.emplace_back([&result, &c] { result = sync_folder_shared(c.folder); });
    }
    for (const auto& result : shared) EXPECT_EQ(result, c.expected);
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
    // A new folder whose entry may not last is not left as if it were made.
    if (c.failed == Step::sync) {
      EXPECT_FALSE(fs::exists(c.folder));
    }
  }
}

// What a thread's state in /proc says: 'S' while it waits (a lock, a
// condition), 'R' while it runs.
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

// Two callers that meet on one new folder: the one that makes it syncs its
// parent, and the other, finding it there, waits for that sync and answers its
// result, so that neither goes on to use a folder whose entry may not last.
TEST(CreateFoldersDurably, CallersMeetingOnANewFolderBothWaitForItsSync) {
  using Step = FolderFailure::Step;
  const std::error_code io_error(EIO, std::system_category());
  for (const std::error_code synced : {std::error_code{}, io_error}) {
    SCOPED_TRACE(synced ? "a failing sync" : "a sync");
    TempDir dir;
    const fs::path folder = dir.path() / "Parlaneo";
    struct stat parent {};
    ASSERT_EQ(::stat(dir.path().c_str(), &parent), 0);
    // The parent's sync holds until the second caller is waiting.
    std::mutex mutex;
    std::condition_variable changed;
    bool syncing = false, release = false, sync_ended = false;
    ScopedFileFault fault([&](FileStep step, int fd) -> std::error_code {
      struct stat meta {};
      if (step != FileStep::folder_sync || ::fstat(fd, &meta) != 0 ||
          meta.st_ino != parent.st_ino || meta.st_dev != parent.st_dev)
        return {};
      std::unique_lock lock(mutex);
      syncing = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      sync_ended = true;
      return synced;
    });
    struct Caller {
      std::expected<void, FolderFailure> made;
      bool after_sync = false;
      bool done = false;
      pid_t tid = 0;
    };
    Caller first, second;
    auto call = [&](Caller& caller) {
      {
        std::lock_guard lock(mutex);
        caller.tid = ::gettid();
        changed.notify_all();
      }
      auto made = create_folders_durably(folder);
      std::lock_guard lock(mutex);
      caller.made = made;
      caller.after_sync = sync_ended;
      caller.done = true;
      changed.notify_all();
    };
    std::jthread making([&] { call(first); });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return syncing; });
    }
    std::jthread meeting([&] { call(second); });
    // Until the second caller waits (or, were it not to wait, returns).
    for (;;) {
      std::unique_lock lock(mutex);
      if (second.done) break;
      if (second.tid != 0) {
        const pid_t tid = second.tid;
        lock.unlock();
        if (thread_state(tid) == 'S') break;
      } else {
        changed.wait(lock, [&] { return second.tid != 0; });
      }
      std::this_thread::yield();
    }
    {
      std::lock_guard lock(mutex);
      release = true;
      changed.notify_all();
    }
    making.join();
    meeting.join();
    for (const Caller* caller : {&first, &second}) {
      EXPECT_TRUE(caller->after_sync) << "returned before the folder's sync ended";
      if (!synced) {
        EXPECT_TRUE(caller->made.has_value());
      } else {
        ASSERT_FALSE(caller->made.has_value());
        EXPECT_EQ(caller->made.error().step, Step::sync);
        EXPECT_EQ(caller->made.error().error, io_error);
      }
    }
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

// A window of 0 turns the write-out off: no range is handed to the disk,
// however much is written; a window of any size writes out.
TEST(WriteBehind, AWindowOfZeroWritesNothingOut) {
  TempDir dir;
  for (const std::uint64_t window : {std::uint64_t{0}, std::uint64_t{4096}}) {
    SCOPED_TRACE(window);
    auto file = open_file(dir.path() / std::to_string(window), OpenFor::create_new);
    ASSERT_TRUE(file.has_value());
    int write_outs = 0;
    ScopedFileFault counting([&write_outs, fd = file->get()](FileStep step, int on) {
      if (step == FileStep::write_out && on == fd) ++write_outs;
      return std::error_code{};
    });
    WriteBehind behind(window);
    const std::string block(8192, 'x');
    for (int n = 0; n < 4; ++n) {
      ASSERT_TRUE(write_all(file->get(), block));
      EXPECT_FALSE(behind.wrote(file->get(), block.size()));
    }
    EXPECT_EQ(write_outs > 0, window > 0) << write_outs << " write-outs";
  }
}

// A file moved into a folder under a free name: a name taken at the rename
// makes it take the next one offered, a name whose folder sync fails is given
// up together with the file, and a move that cannot be made leaves the file
// where it was.
TEST(MoveToFreeName, TakesTheNextNameAndGivesUpANameThatMayNotLast) {
  const std::error_code io_error(EIO, std::system_category());
  struct Case {
    const char* name;
    std::vector<std::string> offered;  // the last one is offered again and again
    std::error_code sync_failure;
    std::optional<std::string> placed;  // none: the move fails
    std::error_code error;
    bool removed = false;
  };
  const Case cases[] = {
      {"a free name", {"a.txt"}, {}, "a.txt", {}},
      {"a name taken at the rename", {"taken", "taken", "b.txt"}, {}, "b.txt", {}},
      {"a failing folder sync", {"a.txt"}, io_error, std::nullopt, io_error, true},
      {"every name taken",
       {"taken"},
       {},
       std::nullopt,
       std::make_error_code(std::errc::file_exists)},
      {"a name in no folder",
       {"missing/a.txt"},
       {},
       std::nullopt,
       std::error_code(ENOENT, std::system_category())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path from = dir.path() / ".incoming";
    std::ofstream(from) << "new";
    std::ofstream(dir.path() / "taken") << "old";
    std::size_t asked = 0;
    ScopedFolderSyncFailure failing(c.sync_failure);
    auto moved = move_to_free_name(from, dir.path(), [&] {
      return dir.path() / c.offered[std::min(asked++, c.offered.size() - 1)];
    });
    EXPECT_EQ(read_text(dir.path() / "taken"), "old") << "an existing file is never replaced";
    if (c.placed) {
      ASSERT_TRUE(moved.has_value()) << moved.error().error.message();
      EXPECT_EQ(*moved, dir.path() / *c.placed);
      EXPECT_EQ(read_text(*moved), "new");
      EXPECT_FALSE(fs::exists(from));
      continue;
    }
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().error, c.error);
    EXPECT_EQ(moved.error().removed, c.removed);
    // The file is where it was, or, given up, nowhere.
    EXPECT_EQ(fs::exists(from), !c.removed);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::vector<std::string> left =
        c.removed ? std::vector<std::string>{"taken"}
                  : std::vector<std::string>{".incoming", "taken"};
    EXPECT_EQ(names, left);
  }
}

}  // namespace
}  // namespace parlaneo::platform
