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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault_hook.h"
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
  if ((result.error = detail::fault_for(testing::FileStep::write, fd))) return result;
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

// A file made beside `name` is named "." + `name` + this + a random suffix.
constexpr std::string_view kBesideMark = ".tmp-";

std::string random_suffix() {
  std::array<std::byte, 6> raw{};
  fill_random(raw);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(kBesideMark);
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

std::vector<std::filesystem::path> remove_files_left_beside(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  std::string prefix = ".";
  prefix += path.filename().string();
  prefix += kBesideMark;
  std::error_code ec;
  std::vector<std::filesystem::path> left;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) left.push_back(it->path());
  }
  std::erase_if(left, [](const std::filesystem::path& file) { return ::unlink(file.c_str()) != 0; });
  return left;
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
}

std::error_code sync_folder(const std::filesystem::path& dir) {
  UniqueFd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return last_error();
  if (auto fault = detail::fault_for(testing::FileStep::folder_sync, folder.get())) return fault;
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

namespace {

// A folder that a caller in this process is making, until the folder it was
// made in has been synced: callers that find it there meanwhile wait for that
// sync and answer its result.
struct FolderInMaking {
  bool done = false;
  std::error_code synced;
};

std::mutex making_mutex;
std::condition_variable making_done;
std::map<std::filesystem::path, std::shared_ptr<FolderInMaking>> folders_in_making;

// Waits for the maker of `dir`, when a caller in this process is making it,
// and answers the result of its sync.
std::expected<void, FolderFailure> await_maker(const std::filesystem::path& dir) {
  std::unique_lock lock(making_mutex);
  const auto found = folders_in_making.find(dir);
  if (found == folders_in_making.end()) return {};
  const std::shared_ptr<FolderInMaking> making = found->second;
  making_done.wait(lock, [&making] { return making->done; });
  if (making->synced)
    return std::unexpected(FolderFailure{FolderFailure::Step::sync, making->synced});
  return {};
}

// Whether `dir` is a folder, when it exists.
std::expected<bool, std::error_code> folder_there(const std::filesystem::path& dir) {
  struct stat meta {};
  if (::stat(dir.c_str(), &meta) == 0) {
    if (S_ISDIR(meta.st_mode)) return true;
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  if (errno == ENOENT) return false;
  return std::unexpected(last_error());
}

// Makes the folder `dir` in its parent, which is there, and syncs the parent.
std::expected<void, FolderFailure> make_folder(const std::filesystem::path& dir, mode_t mode) {
  auto making = std::make_shared<FolderInMaking>();
  {
    std::lock_guard lock(making_mutex);
    if (!folders_in_making.emplace(dir, making).second) {
      // Another caller is making it: its sync is ours.
      making.reset();
    }
  }
  if (!making) return await_maker(dir);

  std::optional<FolderFailure> failure;
  const bool made = ::mkdir(dir.c_str(), mode) == 0;
  if (!made && errno != EEXIST) {
    failure = FolderFailure{FolderFailure::Step::make, last_error()};
  } else if (!made) {
    // Made meanwhile by another process: synced here all the same, so that it
    // lasts before this caller uses it.
    if (auto there = folder_there(dir); !there)
      failure = FolderFailure{FolderFailure::Step::make, there.error()};
  }
  if (!failure) {
    const std::filesystem::path parent = dir.parent_path();
    if (auto synced = sync_folder_shared(parent.empty() ? std::filesystem::path(".") : parent)) {
      failure = FolderFailure{FolderFailure::Step::sync, synced};
      // A folder whose entry may not last is not left for a later caller to
      // take as made: that one makes and syncs it again.
      ::rmdir(dir.c_str());
    }
  }
  {
    std::lock_guard lock(making_mutex);
    making->done = true;
    if (failure && failure->step == FolderFailure::Step::sync) making->synced = failure->error;
    folders_in_making.erase(dir);
  }
  making_done.notify_all();
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace

std::expected<void, FolderFailure> create_folders_durably(const std::filesystem::path& dir,
                                                          FileProtection protection) {
  if (dir.empty()) return {};
  auto there = folder_there(dir);
  if (!there) return std::unexpected(FolderFailure{FolderFailure::Step::make, there.error()});
  // A folder that is there may be one another caller has just made and not
  // yet synced.
  if (*there) return await_maker(dir);
  const std::filesystem::path parent = dir.parent_path();
  if (dir.has_relative_path() && parent != dir) {
    if (auto made = create_folders_durably(parent, protection); !made) return made;
  }
  return make_folder(dir, protection == FileProtection::owner_only ? 0700 : 0777);
}

std::expected<std::filesystem::path, MoveFailure> move_to_free_name(
    const std::filesystem::path& from, const std::filesystem::path& folder,
    const std::function<std::filesystem::path()>& free_name) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::filesystem::path target = free_name();
    const std::error_code moved = rename_no_replace(from, target);
    if (!moved) {
      // A name that may not last is not handed out: the file goes again.
      if (std::error_code synced = sync_folder_shared(folder)) {
        ::unlink(target.c_str());
        return std::unexpected(MoveFailure{synced, true});
      }
      return target;
    }
    // Another writer took the name between the choice and the move: the next one.
    if (moved != std::errc::file_exists) return std::unexpected(MoveFailure{moved});
  }
  return std::unexpected(MoveFailure{std::make_error_code(std::errc::file_exists)});
}

std::error_code sync_data(int fd) {
  if (auto fault = detail::fault_for(testing::FileStep::data_sync, fd)) return fault;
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
  if (auto fault = detail::fault_for(testing::FileStep::write_out, fd)) return fault;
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
  while (!off_ && written_ - started_ >= window_) {
    const std::uint64_t begin = started_;
    if (auto failed = sync_range(fd, begin, window_, SYNC_FILE_RANGE_WRITE, off_))
      return failed;
    started_ += window_;
    if (begin > waited_) {
      constexpr unsigned kWait =
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
      if (auto failed = sync_range(fd, waited_, begin - waited_, kWait, off_))
        return failed;
      waited_ = begin;
    }
  }
  return {};
}

}  // namespace parlaneo::platform
