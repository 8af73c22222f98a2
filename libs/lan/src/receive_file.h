// Files of one reception: a temporary file that belongs to this reception alone, and
// the move to a final name that never replaces an existing file.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "parlaneo/lan/error.h"
#include "parlaneo/platform/file_io.h"

namespace parlaneo::lan::detail {

class TempFile {
 public:
  // Creates "{name}.part" in `dir`, or "{name} (n).part" when that exists, exclusively
  // and without following a symbolic link. Its data goes to the disk while it is
  // written, a window of `write_behind_bytes` at a time (platform::WriteBehind).
  static LanResult<TempFile> create(const std::filesystem::path& dir, const std::string& name,
                                    std::uint64_t write_behind_bytes);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  LanResult<void> write(std::span<const std::uint8_t> data);
  // Syncs the data to the disk and closes; the file stays.
  LanResult<void> close();
  // Closes if open and removes the file, ignoring failures.
  void remove();
  // Moves the closed file to the first free name by the unique_receive_path rule and
  // returns it once the folder is synced, so that the name lasts; an existing file is
  // never replaced. When the folder's sync fails the file is removed under its new
  // name and the sync's error returned.
  LanResult<std::filesystem::path> move_to_free_name(const std::filesystem::path& dir,
                                                     const std::string& name);

 private:
  TempFile(platform::UniqueFd fd, std::filesystem::path path, std::uint64_t write_behind_bytes)
      : fd_(std::move(fd)), path_(std::move(path)), write_behind_(write_behind_bytes) {}
  platform::UniqueFd fd_;
  std::filesystem::path path_;
  platform::WriteBehind write_behind_;
  bool owned_ = true;  // removed on destruction unless it was moved into place
};

// A file operation's failure as the LAN side reports it.
LanError file_error(const std::error_code& error);

// The first path in `folder` where nothing exists: the name, else "{stem} ({n}).{ext}" or
// "{stem} ({n})" for n from 1 to 999; none when all are taken.
std::optional<std::filesystem::path> unique_receive_path(const std::filesystem::path& folder,
                                                         std::string_view name);

}  // namespace parlaneo::lan::detail
