// The file side of a direct transfer on threads of its own, so that the connection's
// task only moves bytes between the socket and a few fixed blocks: on the receiving
// side the decrypted data is written and hashed beside each other while the next frames
// are read; on the sending side the file is read and sealed into frames ahead while the
// connection's task sends them. Blocks are allocated once per transfer and go round.
#pragma once

#include <openssl/evp.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "parlaneo/common/byte_region.h"
#include "parlaneo/common/threads.h"
#include "parlaneo/lan/error.h"
#include "parlaneo/lan/tuning.h"
#include "parlaneo/noise/cipher_state.h"
#include "parlaneo/noise/handshake_state.h"
#include "parlaneo/platform/file_io.h"

namespace parlaneo::lan::detail {

namespace asio = boost::asio;

// One block of file data and how much of it is used; its bytes lie in a region owned by
// the stage.
struct FileBlock {
  std::uint8_t* bytes = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;
  // Stages still reading the block; the last one hands it back.
  int users = 0;
  // On the sending side: the read that failed instead of filling the block.
  std::optional<LanError> failure;

  std::span<std::uint8_t> room() { return {bytes + size, capacity - size}; }
  std::span<const std::uint8_t> data() const { return {bytes, size}; }
};

// The largest plaintext a transport frame from a peer carries: every block has room for
// one, so that any frame can be decrypted into the block being filled.
inline constexpr std::size_t kFrameBytes = LanLimits::kMaxTransportFrame - noise::kTagLen;

// Blocks of one size side by side in one region (from the heap when small, see
// common::ByteRegion); moving the set keeps the blocks where they are.
struct BlockSet {
  BlockSet(std::size_t count, std::size_t bytes);
  common::ByteRegion region;
  std::vector<FileBlock> blocks;
};

// A stage of the file side: blocks handed in order to a dedicated thread.
using BlockStage = common::StageQueue<FileBlock*>;

using BlockChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, FileBlock*)>;

// The receiving side: blocks the connection's task fills with decrypted data. A small
// file (up to LanTuning::inline_file_bytes) has one block of one frame, written and hashed
// as soon as it is submitted, on the caller's thread; a larger one has blocks written to
// the file and hashed on two threads of their own. A failed write is kept and every later
// block only hashed, so that the task learns of it at its next look.
class ReceiveStages {
 public:
  // `write` stores one block's data; `executor` is the connection task's strand. Throws
  // std::system_error when a file that needs the threads gets none.
  ReceiveStages(const asio::any_io_executor& executor,
                std::function<LanResult<void>(std::span<const std::uint8_t>)> write,
                std::uint64_t size, const LanTuning& tuning);
  ~ReceiveStages();
  ReceiveStages(const ReceiveStages&) = delete;
  ReceiveStages& operator=(const ReceiveStages&) = delete;

  // An empty block; waits while every block is being written or hashed.
  asio::awaitable<FileBlock*> acquire();
  // Hands a filled block to the writer and the hasher.
  void submit(FileBlock* block);
  // Waits until every block submitted was written and hashed.
  asio::awaitable<void> drain();
  // The first failed write, if any.
  std::optional<LanError> write_failure();
  // The SHA-256 of all blocks in hexadecimal; only after drain().
  std::string hex();

 private:
  void write_block(FileBlock& block);
  void release(FileBlock& block);

  std::function<LanResult<void>(std::span<const std::uint8_t>)> write_;
  BlockSet blocks_;
  BlockChannel free_;
  std::mutex failure_mutex_;
  std::optional<LanError> failure_;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha_;
  // Declared last: stopped and joined first, while everything they use is alive.
  std::unique_ptr<BlockStage> writer_;
  std::unique_ptr<BlockStage> hasher_;
};

// The file of a send opened for reading: never a wait on a FIFO put in its place, only a
// regular file, and reads of the descriptor block as a file's do.
LanResult<platform::UniqueFd> open_file_to_send(const std::filesystem::path& path);

// A data frame as it goes on the wire: length prefix, the chunk's ciphertext and its tag.
inline constexpr std::size_t kSealedFrameBytes = 4 + LanLimits::kDataChunk + noise::kTagLen;

// The sending side: the file read into blocks and sealed into the transport frames that
// carry it, handed to the connection's task in order, which only writes them. Each data
// chunk of the file is one frame of the block, and only the file's last chunk is shorter.
// A small file (up to LanTuning::inline_file_bytes) is read a frame at a time when its
// task asks; a larger one is read and sealed ahead on a thread of its own from the moment
// the object is made (so that a task that makes it before it waits for the peer's answer
// finds frames ready), in blocks of whole frames so that frames never straddle two
// blocks. A block that failed carries no frame.
class ReadAhead {
 public:
  // Reads `size` bytes from `file` and seals them with `seal`, whose sending side nothing
  // else uses while the object lives (its receiving side stays the task's). Throws
  // std::system_error when a file that needs the thread gets none.
  ReadAhead(const asio::any_io_executor& executor, platform::UniqueFd file, std::uint64_t size,
            noise::TransportState& seal, const LanTuning& tuning);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next block of the file, or its read's failure in `failure`.
  asio::awaitable<FileBlock*> next();
  // Hands a sent block back to be filled again.
  void recycle(FileBlock* block);

 private:
  // Fills the block with the file's next bytes: on the stage's thread, or on the
  // caller's for a small file.
  void fill(FileBlock& block);

  platform::UniqueFd file_;
  std::uint64_t size_;
  noise::TransportState& seal_;  // the filler's
  std::uint64_t done_ = 0;  // the filler's: bytes read so far
  bool failed_ = false;     // the filler's: a read failed, nothing more is read
  BlockSet blocks_;
  BlockChannel filled_;
  std::optional<BlockStage> reader_;  // last: stopped first; none for a small file
};

}  // namespace parlaneo::lan::detail
