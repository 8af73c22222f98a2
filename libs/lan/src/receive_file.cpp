#include "receive_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "parlaneo/lan/listen.h"
#include "parlaneo/platform/file_io.h"

namespace parlaneo::lan::detail {

namespace {
constexpr int kMaxTempNames = 1000;
constexpr int kMaxMoveAttempts = 1000;
}  // namespace

namespace {

// A number past the numbered names, drawn at random so that a folder holding
// all of them still has a free one to offer.
std::string random_number() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
    value = static_cast<std::uint64_t>(std::random_device{}()) << 32 | std::random_device{}();
  return std::to_string(1000 + value % 1'000'000'000ULL);
}

// "{stem} ({random}).{ext}" in `dir`, split the way unique_receive_path splits.
std::filesystem::path random_receive_path(const std::filesystem::path& dir,
                                          const std::string& name) {
  std::string stem = name;
  std::string ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  std::string file = stem + " (" + random_number() + ")";
  if (!ext.empty()) file += "." + ext;
  return dir / file;
}

}  // namespace

LanError os_error(int err) {
  return LanError::io(std::error_code(err, std::system_category()).message());
}

LanResult<TempFile> TempFile::create(const std::filesystem::path& dir, const std::string& name) {
  // The plain and numbered names first, then random numbers.
  for (int n = 0; n < 2 * kMaxTempNames; ++n) {
    const std::string number = n < kMaxTempNames ? std::to_string(n) : random_number();
    const std::string file = n == 0 ? name + ".part" : name + " (" + number + ").part";
    const auto path = dir / file;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(fd, path);
    if (errno != EEXIST) return std::unexpected(os_error(errno));
  }
  return std::unexpected(os_error(EEXIST));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), owned_(other.owned_) {
  other.fd_ = -1;
  other.owned_ = false;
}

TempFile::~TempFile() {
  if (owned_) remove();
  if (fd_ >= 0) ::close(fd_);
}

LanResult<void> TempFile::write(std::span<const std::uint8_t> data) {
  if (auto written = platform::write_all(fd_, data); !written)
    return std::unexpected(LanError::io(written.error.message()));
  return {};
}

LanResult<void> TempFile::close() {
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return std::unexpected(os_error(errno));
  return {};
}

void TempFile::remove() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (owned_) {
    ::unlink(path_.c_str());
    owned_ = false;
  }
}

LanResult<std::filesystem::path> TempFile::move_to_free_name(const std::filesystem::path& dir,
                                                             const std::string& name) {
  for (int attempt = 0; attempt < kMaxMoveAttempts; ++attempt) {
    auto target = unique_receive_path(dir, name);
    if (!target) target = random_receive_path(dir, name);
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) == 0) {
      owned_ = false;
      return *target;
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // The file system cannot rename without replacing: link, which never replaces,
      // then drop the temporary name.
      if (::link(path_.c_str(), target->c_str()) == 0) {
        ::unlink(path_.c_str());
        owned_ = false;
        return *target;
      }
      err = errno;
    }
    if (err != EEXIST) return std::unexpected(os_error(err));
    // Another writer took the name between the check and the move: try the next one.
  }
  return std::unexpected(os_error(EEXIST));
}

}  // namespace parlaneo::lan::detail
