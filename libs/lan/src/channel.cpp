#include "parlaneo/lan/channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace parlaneo::lan {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

asio::awaitable<LanResult<std::vector<std::uint8_t>>> read_one(tcp::socket& stream,
                                                               FrameKind kind) {
  FrameReader reader(kind);
  for (;;) {
    auto space = reader.prepare();
    std::size_t n = 0;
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
  const auto prefix = length_prefix(static_cast<std::uint32_t>(body.size()));
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(prefix), kAwait); ec)
    co_return std::unexpected(io_error(ec));
  if (!body.empty()) {
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(body.data(), body.size()),
                                                  kAwait);
        ec)
      co_return std::unexpected(io_error(ec));
  }
  co_return LanResult<void>{};
}

}  // namespace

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
  auto ciphertext = channel.transport().write_message(plaintext);
  if (!ciphertext) co_return std::unexpected(LanError::crypto(ciphertext.error()));
  co_return co_await write_prefixed(channel.stream(), *ciphertext);
}

asio::awaitable<LanResult<std::vector<std::uint8_t>>> read_frame(SecureChannel& channel) {
  auto frame = co_await read_one(channel.stream(), FrameKind::Transport);
  if (!frame) co_return std::unexpected(frame.error());
  auto plaintext = channel.transport().read_message(*frame);
  if (!plaintext) co_return std::unexpected(LanError::crypto(plaintext.error()));
  co_return std::move(*plaintext);
}

asio::awaitable<LanResult<void>> write_msg(SecureChannel& channel, const LanMsg& msg) {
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
