#include "receive_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "parlaneo/platform/file_io.h"

namespace parlaneo::lan::detail {

namespace {
constexpr int kMaxTempNames = 1000;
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

std::optional<std::filesystem::path> unique_receive_path(const std::filesystem::path& folder,
                                                         std::string_view name) {
  namespace fs = std::filesystem;
  auto free = [](const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return ec.value() == ENOENT || ec == std::errc::no_such_file_or_directory;
  };
  const fs::path candidate = folder / std::string(name);
  if (free(candidate)) return candidate;

  const std::string last = candidate.filename().string();
  std::string stem = last;
  std::string ext;
  if (last.empty() || last == "." || last == "..") {
    stem = "file";
  } else if (auto dot = last.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = last.substr(0, dot);
    ext = last.substr(dot + 1);
  }
  const fs::path parent = candidate.parent_path();
  for (int n = 1; n <= 999; ++n) {
    std::string file = stem + " (" + std::to_string(n) + ")";
    if (!ext.empty()) file += "." + ext;
    fs::path next = parent / file;
    if (free(next)) return next;
  }
  return std::nullopt;
}

LanError file_error(const std::error_code& error) { return LanError::io(error.message()); }

LanResult<TempFile> TempFile::create(const std::filesystem::path& dir, const std::string& name,
                                     std::uint64_t write_behind_bytes) {
  // The plain and numbered names first, then random numbers.
  for (int n = 0; n < 2 * kMaxTempNames; ++n) {
    const std::string number = n < kMaxTempNames ? std::to_string(n) : random_number();
    const std::string file = n == 0 ? name + ".part" : name + " (" + number + ").part";
    const auto path = dir / file;
    auto opened = platform::open_file(path, platform::OpenFor::create_new);
    if (opened) return TempFile(std::move(*opened), path, write_behind_bytes);
    if (opened.error() != std::errc::file_exists)
      return std::unexpected(file_error(opened.error()));
  }
  return std::unexpected(file_error(std::make_error_code(std::errc::file_exists)));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      write_behind_(other.write_behind_),
      owned_(other.owned_) {
  other.owned_ = false;
}

TempFile::~TempFile() {
  if (owned_) remove();
}

LanResult<void> TempFile::write(std::span<const std::uint8_t> data) {
  if (auto written = platform::write_all(fd_.get(), data); !written)
    return std::unexpected(LanError::io(written.error.message()));
  if (auto failed = write_behind_.wrote(fd_.get(), data.size()))
    return std::unexpected(file_error(failed));
  return {};
}

LanResult<void> TempFile::close() {
  if (!fd_) return {};
  // The data reaches the disk before the file can take its final name.
  if (auto synced = platform::sync_data(fd_.get())) {
    fd_.reset();
    return std::unexpected(file_error(synced));
  }
  // An interrupted close has closed the descriptor all the same.
  if (auto closed = fd_.close(); closed && closed != std::errc::interrupted)
    return std::unexpected(file_error(closed));
  return {};
}

void TempFile::remove() {
  fd_.reset();
  if (owned_) {
    ::unlink(path_.c_str());
    owned_ = false;
  }
}

LanResult<std::filesystem::path> TempFile::move_to_free_name(const std::filesystem::path& dir,
                                                             const std::string& name) {
  auto moved = platform::move_to_free_name(path_, dir, [&dir, &name] {
    auto target = unique_receive_path(dir, name);
    return target ? *target : random_receive_path(dir, name);
  });
  if (moved) {
    owned_ = false;
    return *moved;
  }
  // A file whose name may not last is not claimed as received: it is gone, the
  // peer hears of the failure and counts this device as not reached, and the
  // copy the server keeps reaches it later instead.
  if (moved.error().removed) owned_ = false;
  return std::unexpected(file_error(moved.error().error));
}

}  // namespace parlaneo::lan::detail
