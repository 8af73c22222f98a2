// SHA-256 of file contents: a streaming digest, and the digest of a whole
// local file with a hashing stage a few blocks behind the reading.
#include "transfers/file_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/file_io.h"
#include "parlaneo/common/byte_region.h"
#include "parlaneo/common/hex.h"
#include "parlaneo/common/threads.h"
#include "parlaneo/common/vector_state.h"

namespace parlaneo::desktop {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  common::clear_upper_vector_state();
  EVP_DigestUpdate(ctx_->md, data, size);
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_->md, digest, &length);
  return common::to_hex(std::span<const std::uint8_t>(digest, length));
}

namespace {

// The size of the open file now.
std::expected<std::uint64_t, std::error_code> current_size(int fd) {
  struct stat meta {};
  if (::fstat(fd, &meta) != 0) return std::unexpected(platform::last_error());
  return static_cast<std::uint64_t>(meta.st_size);
}

FileHashError size_changed(std::uint64_t expected, std::uint64_t found) {
  return FileHashError{FileHashError::changed, {}, expected, found};
}

// Reads the file's next `left` bytes a block at a time into the buffer that
// `buffer_for(turn)` gives for the turn-th block, and hands each block read to
// `take`; `left` counts down what is still unread. The file must hold them all.
template <typename BufferFor, typename Take>
std::error_code read_blocks(int fd, std::uint64_t& left, std::size_t block_bytes,
                            BufferFor buffer_for, Take take) {
  for (std::uint64_t turn = 0; left > 0; ++turn) {
    char* const block = buffer_for(turn);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block_bytes));
    auto n = platform::read_full(fd, std::span<char>(block, want));
    if (!n) return n.error();
    left -= *n;
    if (*n < want) return make_error_code(platform::FileError::ended_early);
    take(std::span<const char>(block, *n));
  }
  return {};
}

// Hashes the first `size` bytes of the open file: this thread reads into one
// of a few block buffers while a stage thread hashes the blocks read before;
// a file of up to `tuning.hash_inline_bytes` is read and hashed here, a block
// at a time, without either. The file must still hold exactly `size` bytes
// when they are read.
std::expected<std::string, FileHashError> hash_open_file(int fd, std::uint64_t size,
                                                         const TransferTuning& tuning) {
  const std::size_t blocks = tuning.hash_blocks;
  const std::size_t block_bytes = tuning.hash_block_bytes;
  Sha256 digest;
  std::uint64_t left = size;
  std::error_code error;
  if (size <= tuning.hash_inline_bytes) {
    common::ByteRegion block(static_cast<std::size_t>(std::min<std::uint64_t>(size, block_bytes)));
    error = read_blocks(
        fd, left, block_bytes, [&](std::uint64_t) { return block.chars(); },
        [&](std::span<const char> bytes) { digest.update(bytes.data(), bytes.size()); });
  } else {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // One mapping for all blocks: few page faults however often files are hashed.
    common::ByteRegion region(blocks * block_bytes);
    common::StageQueue<std::span<const char>> hasher(
        Runtime::get().threads(), "hash",
        [&digest](std::span<const char>& bytes) { digest.update(bytes.data(), bytes.size()); });
    error = read_blocks(
        fd, left, block_bytes,
        [&](std::uint64_t turn) {
          // This block's buffer held block turn - blocks, which is hashed once
          // fewer than `blocks` blocks wait.
          hasher.wait_below(blocks);
          return region.chars() + (turn % blocks) * block_bytes;
        },
        [&](std::span<const char> bytes) { hasher.push(bytes); });
    if (!error) hasher.wait_below(1);
  }  // after a failure the stage ends without hashing what still waits
  if (error == make_error_code(platform::FileError::ended_early))
    return std::unexpected(size_changed(size, size - left));
  if (error) return std::unexpected(FileHashError{FileHashError::read, error});
  auto now = current_size(fd);
  if (!now) return std::unexpected(FileHashError{FileHashError::read, now.error()});
  if (*now != size) return std::unexpected(size_changed(size, *now));
  return digest.finish_hex();
}

}  // namespace

std::string file_hash_error_text(const FileHashError& error) {
  switch (error.kind) {
    case FileHashError::open:
      return "打开文件失败：" + error_text(error.code);
    case FileHashError::read:
      return "读取失败：" + error_text(error.code);
    case FileHashError::changed:
      return "读取失败：文件大小在读取期间改变（开始时 " + std::to_string(error.expected_size) +
             " 字节，现为 " + std::to_string(error.found_size) + " 字节）";
  }
  return "读取失败：" + error_text(error.code);
}

awaitable<std::expected<std::string, FileHashError>> sha256_file(std::filesystem::path path,
                                                                 std::optional<std::uint64_t> size,
                                                                 TransferTuning tuning) {
  co_return co_await run_blocking(
      [&path, size, &tuning]() -> std::expected<std::string, FileHashError> {
        auto file = platform::open_regular_file(path);
        if (!file) return std::unexpected(FileHashError{FileHashError::open, file.error()});
        auto now = current_size(file->get());
        if (!now) return std::unexpected(FileHashError{FileHashError::read, now.error()});
        if (size && *size != *now) return std::unexpected(size_changed(*size, *now));
        return hash_open_file(file->get(), *now, tuning);
      });
}

}  // namespace parlaneo::desktop
