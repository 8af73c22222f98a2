// SHA-256 of file contents: a streaming digest, and the digest of a whole
// local file with a reading thread a few blocks ahead of the hashing one.
#include "transfers/file_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/file_io.h"
#include "parlaneo/common/byte_region.h"
#include "parlaneo/common/hex.h"
#include "parlaneo/common/spare_thread.h"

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

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_->md, data, size); }

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_->md, digest, &length);
  return common::to_hex(std::span<const std::uint8_t>(digest, length));
}

namespace {

// Blocks travelling from the reading thread to the hashing thread: a few
// buffers that the reader fills while the hasher works on an earlier one.
class BlockRing {
 public:
  static constexpr std::size_t kBlocks = 4;

  struct Block {
    char* data = nullptr;  // kHashReadBytes in the ring's region
    std::size_t size = 0;  // 0: the end of the file (or of reading)
  };

  BlockRing() {
    for (std::size_t i = 0; i < kBlocks; ++i) blocks_[i].data = region_.chars() + i * kHashReadBytes;
  }

  // The reader's next empty block, or nothing once the hasher gave up.
  Block* next_empty() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return filled_ - hashed_ < kBlocks || stop_; });
    return stop_ ? nullptr : &blocks_[filled_ % kBlocks];
  }
  void push_filled() {
    std::lock_guard lock(mutex_);
    ++filled_;
    changed_.notify_all();
  }
  void fail(std::error_code error) {
    std::lock_guard lock(mutex_);
    error_ = error;
    blocks_[filled_ % kBlocks].size = 0;
    ++filled_;
    changed_.notify_all();
  }
  // The hasher's next filled block; `error` is set when reading failed.
  Block& next_filled(std::error_code& error) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return filled_ > hashed_; });
    error = error_;
    return blocks_[hashed_ % kBlocks];
  }
  void pop_hashed() {
    std::lock_guard lock(mutex_);
    ++hashed_;
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // One mapping for all blocks: few page faults however often files are hashed.
  common::ByteRegion region_{kBlocks * kHashReadBytes};
  Block blocks_[kBlocks];
  std::uint64_t filled_ = 0, hashed_ = 0;
  std::error_code error_;
  bool stop_ = false;
};

// The size of the open file now.
std::expected<std::uint64_t, std::error_code> current_size(int fd) {
  struct stat meta {};
  if (::fstat(fd, &meta) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(meta.st_size);
}

FileHashError size_changed(std::uint64_t expected, std::uint64_t found) {
  return FileHashError{FileHashError::changed, {}, expected, found};
}

// Hashes the first `size` bytes of the open file; a thread of its own reads
// ahead. The file must still hold exactly `size` bytes when they are read.
std::expected<std::string, FileHashError> hash_open_file(int fd, std::uint64_t size) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 digest;

  BlockRing ring;
  std::uint64_t left = size;  // the reader's; read here only after it ended
  common::SpareThread reader([fd, &left, &ring] {
    for (;;) {
      BlockRing::Block* block = ring.next_empty();
      if (!block) return;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kHashReadBytes));
      auto n = read_full(fd, block->data, want);
      if (!n) {
        ring.fail(n.error());
        return;
      }
      if (*n < want) {
        left -= *n;
        ring.fail(unexpected_eof_error());
        return;
      }
      block->size = *n;
      left -= *n;
      ring.push_filled();
      if (*n == 0) return;
    }
  });
  std::error_code error;
  for (;;) {
    BlockRing::Block& block = ring.next_filled(error);
    if (error || block.size == 0) break;
    digest.update(block.data, block.size);
    ring.pop_hashed();
  }
  ring.stop();
  reader.join();
  if (error == unexpected_eof_error()) return std::unexpected(size_changed(size, size - left));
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
                                                                 std::optional<std::uint64_t> size) {
  co_return co_await run_blocking([&path, size]() -> std::expected<std::string, FileHashError> {
    auto file = open_for_reading(path);
    if (!file) return std::unexpected(FileHashError{FileHashError::open, file.error()});
    auto now = current_size(file->get());
    if (!now) return std::unexpected(FileHashError{FileHashError::read, now.error()});
    if (size && *size != *now) return std::unexpected(size_changed(*size, *now));
    return hash_open_file(file->get(), *now);
  });
}

}  // namespace parlaneo::desktop
