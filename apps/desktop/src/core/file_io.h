// Plain POSIX file access for the transfer code, meant to run on the blocking
// pool: an owned descriptor, full reads, positioned reads and full writes,
// each reporting the system's error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace parlaneo::desktop {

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
  void reset();
  // Closes now and reports what close reports (the last chance to learn of a
  // failed write-back).
  std::error_code close();

 private:
  int fd_ = -1;
};

// The system's message for an error, as users see it after a prefix.
std::string error_text(const std::error_code& ec);
std::error_code last_error();

// Opens a regular file for reading, links followed, without ever waiting: a
// FIFO is not waited for and a device is not read from; anything but a regular
// file is refused (a folder with EISDIR, the rest with not_regular_file_error).
// Reads of the descriptor block, as a file's do.
std::expected<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& path);

// The error of a path that names a FIFO, a device or a socket.
std::error_code not_regular_file_error(unsigned mode);

// Reads until `size` bytes are in `buffer` or the file ends; returns the count.
std::expected<std::size_t, std::error_code> read_full(int fd, char* buffer, std::size_t size);

// Reads exactly `size` bytes at `offset`; an end of file first is an error.
std::expected<void, std::error_code> read_exact_at(int fd, char* buffer, std::size_t size,
                                                   std::uint64_t offset);

// Writes all `size` bytes.
std::expected<void, std::error_code> write_all(int fd, const char* data, std::size_t size);

// The error of a file that ended before the bytes that were asked for.
std::error_code unexpected_eof_error();

}  // namespace parlaneo::desktop
