// One LAN connection on TCP: handshake frames before the secure channel exists, and the
// encrypted transport frames and messages of the SecureChannel after it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "parlaneo/common/byte_region.h"
#include "parlaneo/lan/proto.h"
#include "parlaneo/noise/handshake_state.h"

namespace parlaneo::lan {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Bytes read from the stream ahead of the frame being parsed, so that a frame usually
// costs one read or none, instead of one for its prefix and one for its body. It works in
// storage it does not own, which has room for at least one whole transport frame.
class ReceiveBuffer {
 public:
  explicit ReceiveBuffer(std::span<std::uint8_t> storage) : bytes_(storage) {}

  // Moves the unconsumed bytes to the front of `storage`, which is larger, and works there
  // from now on.
  void move_to(std::span<std::uint8_t> storage);

  // The bytes read and not yet consumed.
  std::span<const std::uint8_t> data() const { return bytes_.subspan(begin_, end_ - begin_); }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Free space after the unconsumed bytes, which are moved to the front when fewer than
  // `wanted` bytes (unconsumed plus free) would fit otherwise.
  std::span<std::uint8_t> prepare(std::size_t wanted);
  void commit(std::size_t n) { end_ += n; }

 private:
  std::span<std::uint8_t> bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The TCP stream with the Noise transport state of a finished handshake. Owned by one
// task; destroying it closes the connection.
class SecureChannel {
 public:
  static constexpr std::size_t kOutboxBytes = LanLimits::kMaxPlaintext + noise::kTagLen;
  // What a channel reads ahead into at first: room for two whole frames, which the
  // handshake's last steps, the messages and a small file's frames need. A channel that
  // receives a large file grows it (grow_inbox).
  static constexpr std::size_t kStartInboxBytes = 2 * (4 + LanLimits::kMaxTransportFrame);

  SecureChannel(tcp::socket stream, noise::TransportState transport);

  tcp::socket& stream() { return stream_; }
  noise::TransportState& transport() { return transport_; }
  ReceiveBuffer& inbox() { return inbox_; }
  // Room for one outgoing transport frame, reused from frame to frame.
  std::span<std::uint8_t> outbox() { return {small_.get(), kOutboxBytes}; }
  const std::optional<noise::Key>& remote_static() const { return transport_.remote_static(); }

  // Lets a read take up to `bytes` at once from now on; the bytes read ahead stay.
  void grow_inbox(std::size_t bytes);

 private:
  tcp::socket stream_;
  noise::TransportState transport_;
  // The outbox and the first inbox, never zero-filled: a byte is read only after it was
  // written. Moving the channel keeps both allocations, so the inbox's view holds.
  std::unique_ptr<std::uint8_t[]> small_;
  common::ByteRegion large_;  // the grown inbox, once a large file comes
  ReceiveBuffer inbox_;
};

// The text of a failed socket operation; an early end of stream reads "early eof".
LanError io_error(const boost::system::error_code& ec);

asio::awaitable<LanResult<std::vector<std::uint8_t>>> read_handshake_frame(tcp::socket& stream);
asio::awaitable<LanResult<void>> write_handshake_frame(tcp::socket& stream,
                                                       std::span<const std::uint8_t> message);

asio::awaitable<LanResult<void>> write_frame(SecureChannel& channel,
                                             std::span<const std::uint8_t> plaintext);
// A transport frame sealed beforehand with the channel's transport, its length prefix
// included.
asio::awaitable<LanResult<void>> write_sealed_frame(SecureChannel& channel,
                                                    std::span<const std::uint8_t> frame);
asio::awaitable<LanResult<std::vector<std::uint8_t>>> read_frame(SecureChannel& channel);
// The next frame decrypted straight into `out`, which has room for the largest
// plaintext of a transport frame; returns its length.
asio::awaitable<LanResult<std::size_t>> read_frame_into(SecureChannel& channel,
                                                        std::span<std::uint8_t> out);

asio::awaitable<LanResult<void>> write_msg(SecureChannel& channel, const LanMsg& msg);
// Decoding failures are Protocol "消息解析失败: {reader message}".
asio::awaitable<LanResult<LanMsg>> read_msg(SecureChannel& channel);

}  // namespace parlaneo::lan
