#include "file_stages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "parlaneo/common/hex.h"

namespace parlaneo::lan::detail {

namespace {

// `count` blocks of `bytes` each, side by side in `region`.
std::vector<FileBlock> make_blocks(const common::ByteRegion& region, std::size_t count,
                                   std::size_t bytes) {
  std::vector<FileBlock> blocks(count);
  for (std::size_t i = 0; i < count; ++i) {
    blocks[i].bytes = region.data() + i * bytes;
    blocks[i].capacity = bytes;
  }
  return blocks;
}

LanError read_error(int err) {
  return LanError::io(std::error_code(err, std::system_category()).message());
}

}  // namespace

LanResult<int> open_file_to_send(const std::filesystem::path& path) {
  // Without O_NONBLOCK a FIFO put in the file's place would hold this thread in open()
  // until a writer came.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(read_error(errno));
  auto fail = [fd](LanError error) -> LanResult<int> {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  struct stat meta {};
  if (::fstat(fd, &meta) != 0) return fail(read_error(errno));
  if (S_ISDIR(meta.st_mode)) return fail(read_error(EISDIR));
  if (!S_ISREG(meta.st_mode)) return fail(LanError::io("不是普通文件"));
  // A regular file's reads block again: on FUSE and network file systems a non-blocking
  // read may answer EAGAIN, which the read-ahead takes for a failure.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(read_error(errno));
  return fd;
}

// ---- BlockWorker --------------------------------------------------------------------

BlockWorker::BlockWorker(std::function<void(FileBlock&)> work)
    : work_(std::move(work)), thread_([this] { run(); }) {}

BlockWorker::~BlockWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  thread_.join();
}

void BlockWorker::push(FileBlock* block) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(block);
  }
  ready_.notify_one();
}

void BlockWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    FileBlock* block = queue_.front();
    queue_.pop_front();
    lock.unlock();
    work_(*block);
    lock.lock();
  }
}

// ---- ReceiveStages ------------------------------------------------------------------

ReceiveStages::ReceiveStages(const asio::any_io_executor& executor,
                             std::function<LanResult<void>(std::span<const std::uint8_t>)> write)
    : write_(std::move(write)),
      region_(kBlocks * kBlockBytes),
      blocks_(make_blocks(region_, kBlocks, kBlockBytes)),
      free_(executor, kBlocks),
      sha_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr);
  for (auto& block : blocks_) free_.try_send(boost::system::error_code{}, &block);
  writer_ = std::make_unique<BlockWorker>([this](FileBlock& block) {
    bool failed;
    {
      std::lock_guard lock(failure_mutex_);
      failed = failure_.has_value();
    }
    if (!failed) {
      if (auto written = write_(block.data()); !written) {
        std::lock_guard lock(failure_mutex_);
        failure_ = written.error();
      }
    }
    release(block);
  });
  hasher_ = std::make_unique<BlockWorker>([this](FileBlock& block) {
    EVP_DigestUpdate(sha_.get(), block.bytes, block.size);
    release(block);
  });
}

ReceiveStages::~ReceiveStages() {
  hasher_.reset();
  writer_.reset();
}

void ReceiveStages::release(FileBlock& block) {
  // The count is only changed under the failure lock, shared by both stages.
  bool last;
  {
    std::lock_guard lock(failure_mutex_);
    last = --block.users == 0;
  }
  if (last) {
    block.size = 0;
    free_.try_send(boost::system::error_code{}, &block);
  }
}

asio::awaitable<FileBlock*> ReceiveStages::acquire() {
  FileBlock* block = nullptr;
  if (!free_.try_receive([&](boost::system::error_code, FileBlock* b) { block = b; }))
    block = co_await free_.async_receive(asio::use_awaitable);
  co_return block;
}

void ReceiveStages::submit(FileBlock* block) {
  {
    std::lock_guard lock(failure_mutex_);
    block->users = 2;
  }
  writer_->push(block);
  hasher_->push(block);
}

asio::awaitable<void> ReceiveStages::drain() {
  // Every block is back once all of them were received from the free list.
  for (std::size_t n = 0; n < kBlocks; ++n) (void)co_await acquire();
}

std::optional<LanError> ReceiveStages::write_failure() {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

std::string ReceiveStages::hex() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha_.get(), digest.data(), &len);
  return common::to_hex(digest);
}

// ---- ReadAhead ----------------------------------------------------------------------

ReadAhead::ReadAhead(const asio::any_io_executor& executor, int fd, std::uint64_t size,
                     std::size_t block_bytes)
    : fd_(fd),
      size_(size),
      region_(kBlocks * block_bytes),
      blocks_(make_blocks(region_, kBlocks, block_bytes)),
      filled_(executor, kBlocks) {
  for (auto& block : blocks_) free_.push_back(&block);
  thread_.emplace([this] { run(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.reset();
  if (fd_ >= 0) ::close(fd_);
}

asio::awaitable<FileBlock*> ReadAhead::next() {
  FileBlock* block = nullptr;
  if (!filled_.try_receive([&](boost::system::error_code, FileBlock* b) { block = b; }))
    block = co_await filled_.async_receive(asio::use_awaitable);
  co_return block;
}

void ReadAhead::recycle(FileBlock* block) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(block);
  }
  changed_.notify_one();
}

void ReadAhead::run() {
  std::uint64_t done = 0;
  while (done < size_) {
    FileBlock* block;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !free_.empty(); });
      if (stopping_) return;
      block = free_.front();
      free_.pop_front();
    }
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size_ - done, block->capacity));
    block->size = 0;
    block->failure.reset();
    while (block->size < want) {
      const ssize_t n = ::read(fd_, block->bytes + block->size, want - block->size);
      if (n < 0) {
        if (errno == EINTR) continue;
        block->failure = read_error(errno);
        break;
      }
      if (n == 0) {
        block->failure = LanError::io("failed to fill whole buffer");
        break;
      }
      block->size += static_cast<std::size_t>(n);
    }
    done += block->size;
    const bool failed = block->failure.has_value();
    filled_.try_send(boost::system::error_code{}, block);
    if (failed) return;
  }
}

}  // namespace parlaneo::lan::detail
