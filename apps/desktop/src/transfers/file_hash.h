// SHA-256 of file contents as the transfers need it: a streaming digest for
// bytes that arrive piece by piece, and the digest of a whole local file read
// ahead on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/runtime.h"
#include "transfers/tuning.h"

namespace parlaneo::desktop {

// A running SHA-256 digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest as 64 lowercase hexadecimal digits; the object is spent.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

struct FileHashError {
  // open: not opened or not a regular file; read: a read failed; changed: the
  // file's size was not the size measured before, or changed while it was read.
  enum Kind { open, read, changed } kind = open;
  std::error_code code;
  std::uint64_t expected_size = 0;  // changed: the size measured before
  std::uint64_t found_size = 0;     // changed: the size found while reading
};

// The failure as a send job reports it: "打开文件失败：…" or "读取失败：…".
std::string file_hash_error_text(const FileHashError& error);

// SHA-256 of the content of a regular file as 64 lowercase hexadecimal digits.
// Exactly `size` bytes are read (the size when the file is opened, when none
// is given); a file of another size, or one whose size changes while it is
// read, fails with `changed`. Nothing else is read, so a file that keeps
// growing cannot keep the hash running. Read in `tuning.hash_blocks` blocks of
// `tuning.hash_block_bytes`.
awaitable<std::expected<std::string, FileHashError>> sha256_file(
    std::filesystem::path path, std::optional<std::uint64_t> size = std::nullopt,
    TransferTuning tuning = {});

}  // namespace parlaneo::desktop
