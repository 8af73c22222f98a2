// SHA-256 of file contents as the transfers need it: a streaming digest for
// bytes that arrive piece by piece, and the digest of a whole local file read
// ahead on a thread of its own.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core/runtime.h"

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

// Bytes per read of a file's hash; a reading thread keeps a few blocks ahead
// of the one being hashed.
inline constexpr std::size_t kHashReadBytes = 512 * 1024;

struct FileHashError {
  enum Kind { open, read } kind = open;
  std::error_code code;
};

// SHA-256 of the whole content of the file as 64 lowercase hexadecimal digits.
awaitable<std::expected<std::string, FileHashError>> sha256_file(std::filesystem::path path);

}  // namespace parlaneo::desktop
