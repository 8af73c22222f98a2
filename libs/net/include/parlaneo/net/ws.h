// WebSocket client for the server's notification channel ("ws://" and
// "wss://"). URLs may carry an access token in their query: no text made
// here ever shows a query.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "parlaneo/net/error.h"
#include "parlaneo/net/http.h"

namespace parlaneo::net {

struct WsMessage {
  bool binary = false;
  std::string data;
};

// An item read from a connection: a message, nothing once the server has
// closed the connection (closing handshake completed), or an error.
using WsRead = std::expected<std::optional<WsMessage>, TransportError>;

// An open connection. Move-only. Control frames (ping, pong, close) are
// answered by the connection itself. Dropping the last handle closes the socket
// without a closing handshake.
class WsConnection {
 public:
  WsConnection();
  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;
  ~WsConnection();

  // The next item. Abandoning the wait (cancellation, an awaitable operator
  // that picked another branch) loses no message that was not yet handed out.
  Task<WsRead> read();
  // Completes when try_read() has an item; consumes nothing. Together with
  // try_read() it lets a caller wait for several things without any race.
  Task<void> wait_readable();
  std::optional<WsRead> try_read();

  // Writes and flushes one text frame. Writes and close() are not to overlap.
  Task<std::expected<void, TransportError>> write_text(std::string text);
  // Starts and completes the closing handshake (status 1000).
  Task<std::expected<void, TransportError>> close();

  struct Impl;
  explicit WsConnection(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Opens connections with the TLS configuration of ClientOptions: system trust
// store (plus extra_ca_pem), server name indication, host-name check.
class WsClient {
 public:
  explicit WsClient(boost::asio::any_io_executor executor, ClientOptions options = {});

  // TCP connect, TLS for "wss", then the opening handshake; any answer but
  // the protocol switch fails with ErrorKind::ws_connect.
  Task<std::expected<WsConnection, TransportError>> connect(std::string url) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace parlaneo::net
