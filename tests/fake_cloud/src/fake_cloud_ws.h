// The fake server's notification channel: the HTTP side hands every WebSocket
// upgrade request over to it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "impl.h"

namespace parlaneo::fake_cloud {

// The registry of channels that FakeCloud::Impl::ws_hub holds.
std::shared_ptr<struct WsHub> make_ws_hub();

// Whether the request asks for a WebSocket upgrade.
bool is_websocket_request(const boost::beast::http::request<boost::beast::http::string_body>& req);

// Authenticates the request, completes the opening handshake and serves the
// channel until it ends; answers 404 or 401 instead when it must.
boost::asio::awaitable<void> serve_websocket(
    FakeCloud::Impl& impl, boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::string_body> req);

}  // namespace parlaneo::fake_cloud
