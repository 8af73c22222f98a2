// Files of one reception: a temporary file that belongs to this reception alone, and
// the move to a final name that never replaces an existing file.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "parlaneo/lan/error.h"

namespace parlaneo::lan::detail {

class TempFile {
 public:
  // Creates "{name}.part" in `dir`, or "{name} (n).part" when that exists, exclusively
  // and without following a symbolic link.
  static LanResult<TempFile> create(const std::filesystem::path& dir, const std::string& name);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  LanResult<void> write(std::span<const std::uint8_t> data);
  // Flushes and closes; the file stays.
  LanResult<void> close();
  // Closes if open and removes the file, ignoring failures.
  void remove();
  // Moves the closed file to the first free name by the unique_receive_path rule and
  // returns it; an existing file is never replaced.
  LanResult<std::filesystem::path> move_to_free_name(const std::filesystem::path& dir,
                                                     const std::string& name);

 private:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
  bool owned_ = true;  // removed on destruction unless it was moved into place
};

LanError os_error(int err);

}  // namespace parlaneo::lan::detail
