/*
 * Carries length-prefixed frames over a TCP socket, handshake messages as given and later ones
 * sealed by the channel's Noise transport state. Outgoing messages are encoded, sealed into the
 * channel's outbox and written behind their prefix. Incoming bytes collect in the channel's inbox
 * until a frame is whole, are decrypted from there and only then consumed. Outbox and inbox are
 * reused from frame to frame, so a channel takes one write and one read at a time. Socket and
 * cipher errors come back as LanResult values.
 */
#include "parlaneo/lan/channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace parlaneo::lan {

namespace {

// Makes an awaited operation return its error code as a value instead of throwing it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPrefixLen = 4;

std::uint32_t prefix_value(std::span<const std::uint8_t> p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The next whole transport frame's body, read through the channel's receive buffer. The
// view stays valid until the buffer is next consumed or read into; the caller consumes
// the prefix and body once done with it.
asio::awaitable<LanResult<std::span<const std::uint8_t>>> next_transport_frame(
    SecureChannel& channel) {
  ReceiveBuffer& inbox = channel.inbox();
  std::size_t needed = kPrefixLen;
  for (;;) {
    const auto ready = inbox.data();
    // The prefix is decoded once: the bytes 00 00 01 00 give 256 and raise `needed` to 260. A
    // length of zero leaves it at 4 and yields an empty body.
    if (ready.size() >= kPrefixLen && needed == kPrefixLen) {
      const std::uint32_t len = prefix_value(ready);
      // Checked before `needed` grows, so that a peer's length never makes the loop wait for more
      // than the limit.
      if (len > LanLimits::kMaxTransportFrame)
        co_return std::unexpected(LanError::protocol("帧超长: " + std::to_string(len)));
      needed = kPrefixLen + len;
    }
    if (ready.size() >= needed) co_return ready.subspan(kPrefixLen, needed - kPrefixLen);
    // The space may reach past this frame, so one read can bring in the start of the next; those
    // bytes stay in the inbox for the next call.
    const auto space = inbox.prepare(needed);
    auto [ec, got] = co_await channel.stream().async_read_some(
        asio::buffer(space.data(), space.size()), kAwait);
    if (ec) co_return std::unexpected(io_error(ec));
    inbox.commit(got);
  }
}

asio::awaitable<LanResult<std::vector<std::uint8_t>>> read_one(tcp::socket& stream,
                                                               FrameKind kind) {
  FrameReader reader(kind);
  for (;;) {
    auto space = reader.prepare();
    std::size_t n = 0;
    // Without room to fill, the socket is not read, which could wait for bytes that are not due;
    // commit(0) still lets the reader go on.
    if (!space.empty()) {
      auto [ec, got] = co_await stream.async_read_some(asio::buffer(space.data(), space.size()),
                                                       kAwait);
      if (ec) co_return std::unexpected(io_error(ec));
      n = got;
    }
    auto complete = reader.commit(n);
    if (!complete) co_return std::unexpected(complete.error());
    if (*complete) co_return reader.take();
  }
}

asio::awaitable<LanResult<void>> write_prefixed(tcp::socket& stream,
                                                std::span<const std::uint8_t> body) {
  // Prefix and body leave in one gathered write.
  const auto prefix = length_prefix(static_cast<std::uint32_t>(body.size()));
  // The buffers only point at the bytes: the prefix lives in this coroutine's frame, the body must
  // be kept by the caller until the write has finished.
  const std::array<asio::const_buffer, 2> parts{asio::buffer(prefix),
                                                asio::buffer(body.data(), body.size())};
  if (auto [ec, n] = co_await asio::async_write(stream, parts, kAwait); ec)
    co_return std::unexpected(io_error(ec));
  co_return LanResult<void>{};
}

}  // namespace

// `wanted` counts from the first unconsumed byte. With 300 bytes of storage, begin_ 100, end_ 150
// and 260 wanted, only 200 remain, so the 50 unread bytes move to the front and 250 are free
// behind them. The storage itself never grows here, and a move invalidates views of the data.
std::span<std::uint8_t> ReceiveBuffer::prepare(std::size_t wanted) {
  if (begin_ > 0 && bytes_.size() - begin_ < wanted) {
    std::memmove(bytes_.data(), bytes_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return bytes_.subspan(end_);
}

// The unread bytes go to the start of `storage`, which must have room for them and must not
// overlap the old bytes.
void ReceiveBuffer::move_to(std::span<std::uint8_t> storage) {
  const auto ready = data();
  std::memcpy(storage.data(), ready.data(), ready.size());
  bytes_ = storage;
  begin_ = 0;
  end_ = ready.size();
}

// One uninitialised allocation serves both directions, the outbox first and the starting inbox
// behind it. inbox_ points into small_, so small_ has to be declared before it.
SecureChannel::SecureChannel(tcp::socket stream, noise::TransportState transport)
    : stream_(std::move(stream)),
      transport_(std::move(transport)),
      small_(std::make_unique_for_overwrite<std::uint8_t[]>(kOutboxBytes + kStartInboxBytes)),
      inbox_(std::span(small_.get() + kOutboxBytes, kStartInboxBytes)) {}

// Never shrinks. The unread bytes are copied before large_ is replaced, since the inbox may still
// lie in the old region; afterwards it relies on the moved region keeping its address.
void SecureChannel::grow_inbox(std::size_t bytes) {
  if (bytes <= kStartInboxBytes || bytes <= large_.size()) return;
  common::ByteRegion grown(bytes);
  inbox_.move_to(grown.bytes());
  large_ = std::move(grown);
}

// A peer that closes between two frames is reported like one that closes within a frame.
LanError io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return LanError::io("early eof");
  return LanError::io(ec.message());
}

asio::awaitable<LanResult<std::vector<std::uint8_t>>> read_handshake_frame(tcp::socket& stream) {
  co_return co_await read_one(stream, FrameKind::Handshake);
}

asio::awaitable<LanResult<void>> write_handshake_frame(tcp::socket& stream,
                                                       std::span<const std::uint8_t> message) {
  co_return co_await write_prefixed(stream, message);
}

asio::awaitable<LanResult<void>> write_frame(SecureChannel& channel,
                                             std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > LanLimits::kMaxPlaintext)
    co_return std::unexpected(LanError::crypto(noise::input_error()));
  const auto out = channel.outbox();
  // Noise counts messages on both sides, so frames must reach the wire in the order they are
  // sealed. 100 bytes of plaintext become 116 with the tag, and the prefix counts those 116.
  auto sealed = channel.transport().write_message_into(plaintext, out);
  if (!sealed) co_return std::unexpected(LanError::crypto(sealed.error()));
  co_return co_await write_prefixed(channel.stream(), std::span(out.data(), *sealed));
}

// `frame` already holds its prefix and ciphertext, as the blocks filled by ReadAhead do, so
// nothing is added or sealed here.
asio::awaitable<LanResult<void>> write_sealed_frame(SecureChannel& channel,
                                                    std::span<const std::uint8_t> frame) {
  if (auto [ec, n] = co_await asio::async_write(channel.stream(),
                                                asio::buffer(frame.data(), frame.size()), kAwait);
      ec)
    co_return std::unexpected(io_error(ec));
  co_return LanResult<void>{};
}

asio::awaitable<LanResult<std::vector<std::uint8_t>>> read_frame(SecureChannel& channel) {
  auto frame = co_await next_transport_frame(channel);
  if (!frame) co_return std::unexpected(frame.error());
  auto plaintext = channel.transport().read_message(*frame);
  // Only after decryption, because the frame is a view into the inbox. A frame that fails to
  // decrypt is consumed too, which leaves the inbox at the next prefix.
  channel.inbox().consume(kPrefixLen + frame->size());
  if (!plaintext) co_return std::unexpected(LanError::crypto(plaintext.error()));
  co_return std::move(*plaintext);
}

// Decrypts straight into the caller's buffer, without a vector per frame, and returns how many
// bytes of it were filled.
asio::awaitable<LanResult<std::size_t>> read_frame_into(SecureChannel& channel,
                                                        std::span<std::uint8_t> out) {
  auto frame = co_await next_transport_frame(channel);
  if (!frame) co_return std::unexpected(frame.error());
  auto plaintext = channel.transport().read_message_into(*frame, out);
  channel.inbox().consume(kPrefixLen + frame->size());
  if (!plaintext) co_return std::unexpected(LanError::crypto(plaintext.error()));
  co_return *plaintext;
}

asio::awaitable<LanResult<void>> write_msg(SecureChannel& channel, const LanMsg& msg) {
  // Kept in this coroutine's frame until the write ends, as the span below only points into it.
  const std::string text = encode_msg(msg);
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  co_return co_await write_frame(channel, bytes);
}

asio::awaitable<LanResult<LanMsg>> read_msg(SecureChannel& channel) {
  auto plaintext = co_await read_frame(channel);
  if (!plaintext) co_return std::unexpected(plaintext.error());
  auto msg = decode_msg(*plaintext);
  if (!msg) co_return std::unexpected(LanError::protocol("消息解析失败: " + msg.error()));
  co_return std::move(*msg);
}

}  // namespace parlaneo::lan
