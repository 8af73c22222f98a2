// One LAN connection on TCP: handshake frames before the secure channel exists, and the
// encrypted transport frames and messages of the SecureChannel after it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <span>
#include <vector>

#include "parlaneo/lan/proto.h"
#include "parlaneo/noise/handshake_state.h"

namespace parlaneo::lan {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The TCP stream with the Noise transport state of a finished handshake. Owned by one
// task; destroying it closes the connection.
class SecureChannel {
 public:
  SecureChannel(tcp::socket stream, noise::TransportState transport)
      : stream_(std::move(stream)), transport_(std::move(transport)) {}

  tcp::socket& stream() { return stream_; }
  noise::TransportState& transport() { return transport_; }
  const std::optional<noise::Key>& remote_static() const { return transport_.remote_static(); }

 private:
  tcp::socket stream_;
  noise::TransportState transport_;
};

// The text of a failed socket operation; an early end of stream reads "early eof".
LanError io_error(const boost::system::error_code& ec);

asio::awaitable<LanResult<std::vector<std::uint8_t>>> read_handshake_frame(tcp::socket& stream);
asio::awaitable<LanResult<void>> write_handshake_frame(tcp::socket& stream,
                                                       std::span<const std::uint8_t> message);

asio::awaitable<LanResult<void>> write_frame(SecureChannel& channel,
                                             std::span<const std::uint8_t> plaintext);
asio::awaitable<LanResult<std::vector<std::uint8_t>>> read_frame(SecureChannel& channel);

asio::awaitable<LanResult<void>> write_msg(SecureChannel& channel, const LanMsg& msg);
// Decoding failures are Protocol "消息解析失败: {reader message}".
asio::awaitable<LanResult<LanMsg>> read_msg(SecureChannel& channel);

}  // namespace parlaneo::lan
