#include "file_stages.h"

#include <algorithm>
#include <array>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "parlaneo/common/hex.h"
#include "parlaneo/common/vector_state.h"

namespace parlaneo::lan::detail {

namespace {

// A small file's one block of one frame, or a larger file's blocks of at least one
// frame each.
BlockSet blocks_to_receive(std::uint64_t size, const LanTuning& tuning) {
  if (size <= tuning.inline_file_bytes) return BlockSet(1, kFrameBytes);
  return BlockSet(std::max<std::size_t>(1, tuning.receive_blocks),
                  std::max(tuning.receive_block_bytes, kFrameBytes));
}

// A small file's one block of one sealed frame, or a larger file's blocks of whole sealed
// frames, so that frames never straddle two blocks.
BlockSet blocks_to_send(std::uint64_t size, const LanTuning& tuning) {
  if (size <= tuning.inline_file_bytes) return BlockSet(1, kSealedFrameBytes);
  return BlockSet(std::max<std::size_t>(1, tuning.send_blocks),
                  std::max<std::size_t>(1, tuning.send_block_frames) * kSealedFrameBytes);
}

}  // namespace

BlockSet::BlockSet(std::size_t count, std::size_t bytes) : region(count * bytes), blocks(count) {
  for (std::size_t i = 0; i < count; ++i) {
    blocks[i].bytes = region.data() + i * bytes;
    blocks[i].capacity = bytes;
  }
}

LanResult<platform::UniqueFd> open_file_to_send(const std::filesystem::path& path) {
  auto opened = platform::open_regular_file(path);
  if (opened) return std::move(*opened);
  if (platform::is_not_regular(opened.error())) return std::unexpected(LanError::io("不是普通文件"));
  return std::unexpected(LanError::io(opened.error().message()));
}

// ---- ReceiveStages ------------------------------------------------------------------

ReceiveStages::ReceiveStages(const asio::any_io_executor& executor,
                             std::function<LanResult<void>(std::span<const std::uint8_t>)> write,
                             std::uint64_t size, const LanTuning& tuning)
    : write_(std::move(write)),
      blocks_(blocks_to_receive(size, tuning)),
      free_(executor, blocks_.blocks.size()),
      sha_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr);
  if (size > tuning.inline_file_bytes) {
    auto& threads = common::Threads::process();
    writer_ = std::make_unique<BlockStage>(threads, "lan-write", [this](FileBlock*& block) {
      write_block(*block);
      release(*block);
    });
    hasher_ = std::make_unique<BlockStage>(threads, "lan-hash", [this](FileBlock*& block) {
      common::clear_upper_vector_state();
      EVP_DigestUpdate(sha_.get(), block->bytes, block->size);
      release(*block);
    });
  }
  for (auto& block : blocks_.blocks) free_.try_send(boost::system::error_code{}, &block);
}

ReceiveStages::~ReceiveStages() {
  hasher_.reset();
  writer_.reset();
}

void ReceiveStages::write_block(FileBlock& block) {
  bool failed;
  {
    std::lock_guard lock(failure_mutex_);
    failed = failure_.has_value();
  }
  if (failed) return;
  if (auto written = write_(block.data()); !written) {
    std::lock_guard lock(failure_mutex_);
    failure_ = written.error();
  }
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
  if (!writer_) {
    // A small file's block: written and hashed here, and free again at once.
    write_block(*block);
    common::clear_upper_vector_state();
    EVP_DigestUpdate(sha_.get(), block->bytes, block->size);
    block->size = 0;
    free_.try_send(boost::system::error_code{}, block);
    return;
  }
  {
    std::lock_guard lock(failure_mutex_);
    block->users = 2;
  }
  writer_->push(block);
  hasher_->push(block);
}

asio::awaitable<void> ReceiveStages::drain() {
  // Every block is back once all of them were received from the free list.
  for (std::size_t n = 0; n < blocks_.blocks.size(); ++n) (void)co_await acquire();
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

ReadAhead::ReadAhead(const asio::any_io_executor& executor, platform::UniqueFd file,
                     std::uint64_t size, noise::TransportState& seal, const LanTuning& tuning)
    : file_(std::move(file)),
      size_(size),
      seal_(seal),
      blocks_(blocks_to_send(size, tuning)),
      filled_(executor, blocks_.blocks.size()) {
  if (size <= tuning.inline_file_bytes) return;  // read a frame at a time when asked
  reader_.emplace(common::Threads::process(), "lan-read", [this](FileBlock*& block) {
    fill(*block);
    filled_.try_send(boost::system::error_code{}, block);
  });
  for (auto& block : blocks_.blocks) reader_->push(&block);
}

ReadAhead::~ReadAhead() { reader_.reset(); }

asio::awaitable<FileBlock*> ReadAhead::next() {
  if (!reader_) {
    // A small file: the next frame's bytes, read now.
    FileBlock& block = blocks_.blocks.front();
    fill(block);
    co_return &block;
  }
  FileBlock* block = nullptr;
  if (!filled_.try_receive([&](boost::system::error_code, FileBlock* b) { block = b; }))
    block = co_await filled_.async_receive(asio::use_awaitable);
  co_return block;
}

void ReadAhead::recycle(FileBlock* block) {
  if (reader_) reader_->push(block);
}

void ReadAhead::fill(FileBlock& block) {
  // After the last block or a failed read, blocks handed back stay unused.
  block.size = 0;
  block.failure.reset();
  if (failed_ || done_ >= size_) return;
  // Each frame's bytes are read behind the room for its length prefix and sealed where
  // they lie, followed by their tag.
  while (block.capacity - block.size >= kSealedFrameBytes && done_ < size_) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size_ - done_, LanLimits::kDataChunk));
    std::uint8_t* frame = block.bytes + block.size;
    const std::span<std::uint8_t> body(frame + 4, want);
    auto read = platform::read_full(file_.get(), body);
    if (!read) {
      block.failure = LanError::io(read.error().message());
    } else if (*read < want) {
      block.failure = LanError::io("failed to fill whole buffer");
    } else if (auto sealed = seal_.write_message_into(body, {frame + 4, want + noise::kTagLen});
               !sealed) {
      block.failure = LanError::crypto(sealed.error());
    } else {
      const auto prefix = length_prefix(static_cast<std::uint32_t>(*sealed));
      std::copy(prefix.begin(), prefix.end(), frame);
      block.size += 4 + *sealed;
      done_ += want;
      continue;
    }
    failed_ = true;
    return;
  }
}

}  // namespace parlaneo::lan::detail
