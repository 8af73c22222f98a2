// File access on descriptors, the one way the program opens, reads and writes
// files: an owned descriptor, the open of a regular file that never waits,
// the opens of the program's own files (to read, append or create), full and
// positioned reads, a full write that tells how far it got, the new file and
// the folder sync of a replacement by rename, the data sync of a file, the
// shared folder sync of a rename, the move of a file to a free name, the
// durable creation of folders, and the write-out of a file's data while it
// is written. Each reports the system's error, or a FileError of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace parlaneo::platform {

// A file descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now, ignoring what close reports.
  void reset();
  // Closes now and reports what close reports (the last chance to learn of a
  // failed write-back).
  std::error_code close();

 private:
  int fd_ = -1;
};

// Faults of a file beside the system's errors. Every kind of file that is not
// a regular file has a value of its own (a folder is the system's
// is_a_directory); they share the message "not a regular file".
enum class FileError {
  not_regular = 1,  // a kind of file other than those below
  too_large,        // "file too large to read": more than the caller's limit
  fifo,
  char_device,
  block_device,
  socket,
  ended_early,  // "file ended early": fewer bytes than were asked for
};
const std::error_category& file_error_category();
std::error_code make_error_code(FileError e);

// Whether the error says that the file is not a regular file (any kind).
bool is_not_regular(const std::error_code& ec);

// The error of the last failed system call (errno).
std::error_code last_error();

// Opens a regular file for reading, links followed, without ever waiting: a
// FIFO in its place is not waited for (O_NONBLOCK), and anything but a regular
// file is refused before any read (a folder with is_a_directory, the rest with
// its FileError). The descriptor's reads block as a file's do again: on FUSE
// and network file systems a non-blocking read may answer EAGAIN.
std::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path);

// How open_file opens a file. None follows a symbolic link in the last
// component of the path (ELOOP), every descriptor is closed on exec, and a
// file made here is for its owner only (0600).
enum class OpenFor {
  read,              // reading
  append,            // appending to a file that is there (ENOENT otherwise)
  append_or_create,  // appending, the file made when it is missing
  create_new,        // writing a file made here; a name that is taken fails (EEXIST)
};

// Opens the file as `how` says. Unlike open_regular_file it neither refuses
// other kinds of file nor avoids waiting on a FIFO: for files this program
// made itself.
std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, OpenFor how);

// Reads until `out` is full or the file ends; returns the count read.
std::expected<std::size_t, std::error_code> read_full(int fd, std::span<char> out);
inline std::expected<std::size_t, std::error_code> read_full(int fd,
                                                             std::span<std::uint8_t> out) {
  return read_full(fd, std::span<char>(reinterpret_cast<char*>(out.data()), out.size()));
}

// Reads exactly `out.size()` bytes at `offset`; a file that ends first fails
// with FileError::ended_early.
std::expected<void, std::error_code> read_exact_at(int fd, std::span<char> out,
                                                   std::uint64_t offset);

// What a full write did: the bytes written, and the failure that stopped it
// (none when every byte was written).
struct WriteResult {
  std::size_t written = 0;
  std::error_code error;
  explicit operator bool() const { return !error; }
};

// Writes every byte, retrying after interruptions and short writes.
WriteResult write_all(int fd, std::span<const char> bytes);
inline WriteResult write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span<const char>(bytes.data(), bytes.size()));
}
inline WriteResult write_all(int fd, const std::string& bytes) {
  return write_all(fd, std::string_view(bytes));
}
inline WriteResult write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::span<const char>(reinterpret_cast<const char*>(bytes.data()),
                                             bytes.size()));
}

// A new file for a write that ends with a rename over `path`: made beside it,
// named "." + its name + a random suffix, exclusively, with `mode` less the
// umask, never through a link and closed at an exec.
struct FileBeside {
  UniqueFd fd;
  std::filesystem::path path;
};
std::expected<FileBeside, std::error_code> create_file_beside(const std::filesystem::path& path,
                                                              unsigned mode);

// Removes the files that `create_file_beside(path, …)` made and a write cut
// short left behind; the paths it removed.
std::vector<std::filesystem::path> remove_files_left_beside(const std::filesystem::path& path);

// Renames `from` to `to` only when nothing exists at `to` (file_exists otherwise). On a
// file system that cannot rename without replacing, a hard link, which never replaces,
// takes the new name and the old one is removed.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Makes a folder's entries durable after a rename into it (an fsync of the
// folder). File systems that cannot sync a folder have made them so already:
// nothing is reported for them. A folder that cannot be opened, or whose sync
// fails, reports the system's error: its new entries may not last.
std::error_code sync_folder(const std::filesystem::path& dir);

// The same for a rename made just before the call, with the folder's sync
// shared by every caller that waits for one at the time: it returns once a
// sync of the folder that began after the call has ended, with that sync's
// result, so a burst of renames into one folder costs a few syncs, not one
// each, and every rename a failed sync covered learns of it.
std::error_code sync_folder_shared(const std::filesystem::path& dir);

// Why making folders durably failed: making one, or syncing the folder a new
// one was made in.
struct FolderFailure {
  enum class Step { make, sync } step;
  std::error_code error;
};

// How a file or folder is kept on disk: plain, or protected for the current
// user (owner-only file in an owner-only folder).
enum class FileProtection { plain, owner_only };

// Creates `dir` with its missing parents, the one way the program makes its
// folders: the download and receive folders plain (0777 less the umask), the
// data, logs, key and instance folders owner-only (0700). Folders that exist
// keep their mode. Each new folder lasts before the call returns: the folder
// it was made in is synced, and a new folder whose sync failed is removed
// again. A caller that finds a folder another caller in this process is still
// making waits for that one's sync and answers its result.
std::expected<void, FolderFailure> create_folders_durably(
    const std::filesystem::path& dir, FileProtection protection = FileProtection::plain);

// Why a move to a free name failed, and whether the file is still where it was.
struct MoveFailure {
  std::error_code error;
  // The file was moved, then removed under its new name, as its name might not
  // last (the folder's sync failed).
  bool removed = false;
};

// Moves the file at `from` into `folder` under the first name `free_name`
// offers that nothing takes at the rename (rename_no_replace; a name taken
// meanwhile makes it ask for the next, up to 1,000 times), and returns the
// new path once the folder is synced (sync_folder_shared), so that the name
// lasts. An existing entry is never replaced.
std::expected<std::filesystem::path, MoveFailure> move_to_free_name(
    const std::filesystem::path& from, const std::filesystem::path& folder,
    const std::function<std::filesystem::path()>& free_name);

// Makes a file's data durable (fdatasync) before it is renamed to a name that
// says it is whole. A file that cannot be synced (a special file) reports
// nothing.
std::error_code sync_data(int fd);

// Keeps the data a file's writer leaves unwritten bounded: the file is
// written at its end in order, and each window of `window_bytes` it finishes
// is handed to the disk at once (sync_file_range), while the writer waits for
// the window before it to be on the disk. A disk slower than the writer then
// slows the writer, and a final sync_data has only the last windows left.
// A window of 0 turns this off. Where the system cannot do this
// (sync_file_range unsupported, a pipe), nothing is done.
class WriteBehind {
 public:
  // The writes start at `offset` in the file.
  explicit WriteBehind(std::uint64_t window_bytes, std::uint64_t offset = 0)
      : window_(window_bytes),
        written_(offset),
        started_(offset),
        waited_(offset),
        off_(window_bytes == 0) {}

  // After `bytes` more were written to `fd`: the write-out of each window
  // they finish starts, and the window before it is waited for. Reports the
  // system's failure to write them out.
  std::error_code wrote(int fd, std::uint64_t bytes);

 private:
  std::uint64_t window_;
  std::uint64_t written_;  // the end of the data written so far
  std::uint64_t started_;  // the end of the data whose write-out was started
  std::uint64_t waited_;   // the end of the data known to be on the disk
  bool off_;               // no window, or a file or system that cannot write ranges out
};

}  // namespace parlaneo::platform

template <>
struct std::is_error_code_enum<parlaneo::platform::FileError> : std::true_type {};
