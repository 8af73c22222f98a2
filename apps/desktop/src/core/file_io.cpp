#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace parlaneo::desktop {

namespace {

// Faults of a file as this program sees them, beside the system's errors.
enum class FileFault { eof = 1, fifo, char_device, block_device, socket, other };

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int code) const override {
    switch (static_cast<FileFault>(code)) {
      case FileFault::eof: return "文件比预期短，读取期间被改动";
      case FileFault::fifo: return "不是普通文件（命名管道）";
      case FileFault::char_device: return "不是普通文件（字符设备）";
      case FileFault::block_device: return "不是普通文件（块设备）";
      case FileFault::socket: return "不是普通文件（套接字）";
      case FileFault::other: break;
    }
    return "不是普通文件";
  }
};

const FileCategory& file_category() {
  static const FileCategory category;
  return category;
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::error_code UniqueFd::close() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return last_error();
  return {};
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::error_code unexpected_eof_error() {
  return std::error_code(static_cast<int>(FileFault::eof), file_category());
}

std::error_code not_regular_file_error(unsigned mode) {
  FileFault fault = FileFault::other;
  if (S_ISFIFO(mode)) fault = FileFault::fifo;
  if (S_ISCHR(mode)) fault = FileFault::char_device;
  if (S_ISBLK(mode)) fault = FileFault::block_device;
  if (S_ISSOCK(mode)) fault = FileFault::socket;
  return std::error_code(static_cast<int>(fault), file_category());
}

std::expected<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(last_error());
  struct stat meta {};
  if (::fstat(file.get(), &meta) != 0) return std::unexpected(last_error());
  if (S_ISDIR(meta.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(meta.st_mode)) return std::unexpected(not_regular_file_error(meta.st_mode));
  // A regular file's reads block again: on FUSE and network file systems a
  // non-blocking read may answer EAGAIN, which the readers take for a failure.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(last_error());
  return file;
}

std::expected<std::size_t, std::error_code> read_full(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<void, std::error_code> read_exact_at(int fd, char* buffer, std::size_t size,
                                                   std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(unexpected_eof_error());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace parlaneo::desktop
