// File access on descriptors: the open of a regular file without waiting, the
// opens of the program's own files, full reads and writes, the pieces of a
// replacement by rename.
#include "parlaneo/platform/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "parlaneo/platform/gcc_warnings.h"
#include "parlaneo/platform/platform.h"

namespace parlaneo::platform {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::error_code UniqueFd::close() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return last_error();
  return {};
}

const std::error_category& file_error_category() {
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "file"; }
    std::string message(int code) const override {
      switch (static_cast<FileError>(code)) {
        case FileError::too_large: return "file too large to read";
        case FileError::ended_early: return "file ended early";
        case FileError::not_regular:
        case FileError::fifo:
        case FileError::char_device:
        case FileError::block_device:
        case FileError::socket: break;
      }
      return "not a regular file";
    }
  };
  static const Category category;
  return category;
}

std::error_code make_error_code(FileError e) { return {static_cast<int>(e), file_error_category()}; }

bool is_not_regular(const std::error_code& ec) {
  if (ec.category() != file_error_category()) return false;
  switch (static_cast<FileError>(ec.value())) {
    case FileError::not_regular:
    case FileError::fifo:
    case FileError::char_device:
    case FileError::block_device:
    case FileError::socket: return true;
    case FileError::too_large:
    case FileError::ended_early: break;
  }
  return false;
}

std::error_code last_error() { return {errno, std::system_category()}; }

namespace {

// The error of a file of this mode that is not a regular file.
std::error_code not_regular_error(mode_t mode) {
  if (S_ISDIR(mode)) return std::make_error_code(std::errc::is_a_directory);
  if (S_ISFIFO(mode)) return make_error_code(FileError::fifo);
  if (S_ISCHR(mode)) return make_error_code(FileError::char_device);
  if (S_ISBLK(mode)) return make_error_code(FileError::block_device);
  if (S_ISSOCK(mode)) return make_error_code(FileError::socket);
  return make_error_code(FileError::not_regular);
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path) {
  // Opening a FIFO without O_NONBLOCK waits for a writer; the check below
  // then refuses everything that is not a regular file before any read.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(last_error());
  struct stat meta {};
  if (::fstat(file.get(), &meta) != 0) return std::unexpected(last_error());
  if (!S_ISREG(meta.st_mode)) return std::unexpected(not_regular_error(meta.st_mode));
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(last_error());
  return file;
}

std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, OpenFor how) {
  int flags = O_NOFOLLOW | O_CLOEXEC;
  switch (how) {
    case OpenFor::read:
      flags |= O_RDONLY;
      break;
    case OpenFor::append:
      flags |= O_WRONLY | O_APPEND;
      break;
    case OpenFor::append_or_create:
      flags |= O_WRONLY | O_APPEND | O_CREAT;
      break;
    case OpenFor::create_new:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
  }
  UniqueFd file(::open(path.c_str(), flags, 0600));
  if (!file) return std::unexpected(last_error());
  return file;
}

std::expected<std::size_t, std::error_code> read_full(int fd, std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<void, std::error_code> read_exact_at(int fd, std::span<char> out,
                                                   std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(make_error_code(FileError::ended_early));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

WriteResult write_all(int fd, std::span<const char> bytes) {
  WriteResult result;
  while (result.written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + result.written, bytes.size() - result.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = last_error();
      break;
    }
    result.written += static_cast<std::size_t>(n);
  }
  return result;
}

namespace {

std::string random_suffix() {
  std::array<std::byte, 6> raw{};
  fill_random(raw);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = ".tmp-";
  for (auto b : raw) {
    out.push_back(digits[static_cast<unsigned>(b) >> 4]);
    out.push_back(digits[static_cast<unsigned>(b) & 0xF]);
  }
  return out;
}

}  // namespace

std::expected<FileBeside, std::error_code> create_file_beside(const std::filesystem::path& path,
                                                              unsigned mode) {
  const std::filesystem::path dir = path.parent_path();
  FileBeside file;
  // GCC 12 reports an overlapping copy inside std::string's operator+ that
  // cannot happen (a false -Wrestrict from its standard library).
  PARLANEO_GCC_WARNING_OFF("-Wrestrict")
  file.path = (dir.empty() ? std::filesystem::path(".") : dir) /
              ("." + path.filename().string() + random_suffix());
  PARLANEO_GCC_WARNING_ON
  file.fd = UniqueFd(::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(mode)));
  if (!file.fd) return std::unexpected(last_error());
  return file;
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
}

namespace {

// A failure every folder sync reports instead of syncing, for tests (0: none).
std::atomic<int> injected_folder_sync_failure{0};

}  // namespace

void inject_folder_sync_failure(std::error_code error) {
  injected_folder_sync_failure = error.value();
}

std::error_code sync_folder(const std::filesystem::path& dir) {
  if (const int injected = injected_folder_sync_failure.load())
    return {injected, std::system_category()};
  UniqueFd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return last_error();
  while (::fsync(folder.get()) != 0) {
    if (errno == EINTR) continue;
    // A file system that cannot sync a folder.
    if (errno == EINVAL || errno == EROFS) return {};
    return last_error();
  }
  return {};
}

std::error_code sync_folder_shared(const std::filesystem::path& dir) {
  // Per folder: the callers that wait for the next sync, in one round that
  // the first of them to find no sync running starts for all, and that
  // takes no one who comes after it began.
  struct Round {
    bool done = false;
    std::error_code result;
  };
  struct Turns {
    std::shared_ptr<Round> next;
    bool syncing = false;
  };
  static std::mutex mutex;
  static std::condition_variable synced;
  static std::map<std::filesystem::path, Turns> folders;
  std::unique_lock lock(mutex);
  Turns& turns = folders[dir];
  if (!turns.next) turns.next = std::make_shared<Round>();
  const std::shared_ptr<Round> mine = turns.next;
  while (!mine->done) {
    if (turns.syncing) {
      synced.wait(lock);
      continue;
    }
    turns.syncing = true;
    turns.next.reset();
    lock.unlock();
    const std::error_code result = sync_folder(dir);
    lock.lock();
    mine->result = result;
    mine->done = true;
    turns.syncing = false;
    synced.notify_all();
  }
  return mine->result;
}

std::expected<void, FolderFailure> create_folders_durably(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat meta {};
  if (::stat(dir.c_str(), &meta) == 0) {
    if (S_ISDIR(meta.st_mode)) return {};
    return std::unexpected(
        FolderFailure{FolderFailure::Step::make, std::make_error_code(std::errc::not_a_directory)});
  }
  if (errno != ENOENT)
    return std::unexpected(FolderFailure{FolderFailure::Step::make, last_error()});
  const std::filesystem::path parent = dir.parent_path();
  if (dir.has_relative_path() && parent != dir) {
    if (auto made = create_folders_durably(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    // Made by someone else meanwhile: theirs to sync.
    if (errno == EEXIST) return {};
    return std::unexpected(FolderFailure{FolderFailure::Step::make, last_error()});
  }
  if (auto synced = sync_folder(parent.empty() ? std::filesystem::path(".") : parent))
    return std::unexpected(FolderFailure{FolderFailure::Step::sync, synced});
  return {};
}

std::error_code sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == EROFS) return {};
    return last_error();
  }
  return {};
}

namespace {

// One sync_file_range; a file or system that cannot do it reports nothing,
// and `unsupported` says so for the calls that follow.
std::error_code sync_range(int fd, std::uint64_t offset, std::uint64_t length, unsigned flags,
                           bool& unsupported) {
  while (::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), flags) !=
         0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS || errno == ESPIPE) {
      unsupported = true;
      return {};
    }
    return last_error();
  }
  return {};
}

}  // namespace

std::error_code WriteBehind::wrote(int fd, std::uint64_t bytes) {
  written_ += bytes;
  while (!unsupported_ && written_ - started_ >= window_) {
    const std::uint64_t begin = started_;
    if (auto failed = sync_range(fd, begin, window_, SYNC_FILE_RANGE_WRITE, unsupported_))
      return failed;
    started_ += window_;
    if (begin > waited_) {
      constexpr unsigned kWait =
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
      if (auto failed = sync_range(fd, waited_, begin - waited_, kWait, unsupported_))
        return failed;
      waited_ = begin;
    }
  }
  return {};
}

}  // namespace parlaneo::platform
