/*
 * Runs WsClient against loopback servers and checks its messages, endings, timeouts and error
 * texts. A test starts one or more TestServers and connects the client to them from a coroutine.
 * The scripted server acts on the text it receives, so the client's own messages choose what
 * happens next, and a WsServerLog carries what the server saw back to the test. Except in the
 * thread pool test, client and server share one io_context, so a wait has to be a co_await; a
 * blocking one would stop the other side too.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "parlaneo/net/ws.h"
#include "test_support.h"

namespace parlaneo::net {
namespace {

using namespace std::chrono_literals;
using namespace test;
using asio::awaitable;
namespace websocket = beast::websocket;

// The characters & + = have a meaning in a query, so the target check in the first test also shows
// that the client passes them on unchanged.
const std::string kToken = "s3cr3t&+=";

// What the WebSocket test server saw.
struct WsServerLog {
  explicit WsServerLog(asio::any_io_executor ex) : ended(ex), send_late(ex) {}
  std::string target;
  // Set only when the client's close frame ended the reading; it stays empty after a dropped
  // connection or a close begun by the server.
  std::optional<websocket::close_reason> close_reason;
  // The error that ended the reading, which is websocket::error::closed after a close frame. It
  // stays clear when "bye" made the server close.
  boost::system::error_code end_error;
  Event ended;      // the server's connection is over
  Event send_late;  // tells the server to push its late messages
};

// Echoes text frames. "binary please" gets a binary frame, "bye" makes the
// server close, "late please" makes it push two texts once send_late is set.
template <class Ws>
awaitable<void> serve_frames(Ws& ws, const HttpRequest& request, WsServerLog& log) {
  // Errors come back as values instead of exceptions, so a vanished client ends the loop normally
  // and ws_server still reaches log.ended.set().
  auto token = asio::as_tuple(asio::use_awaitable);
  // Stored before the upgrade is answered, so a test can read it as soon as connect has succeeded.
  log.target = std::string(request.target());
  auto [accept_ec] = co_await ws.async_accept(request, token);
  if (accept_ec) co_return;
  for (;;) {
    // A new buffer for each message, because async_read appends and a reused one would join this
    // message to the last.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, token);
    if (ec) {
      log.end_error = ec;
      if (ec == websocket::error::closed) log.close_reason = ws.reason();
      break;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    if (text == "bye") {
      co_await ws.async_close(websocket::close_code::going_away, token);
      break;
    }
    if (text == "binary please") {
      // The binary or text mode of a stream stays in force for later writes, so each branch sets
      // its own.
      ws.binary(true);
      // The temporary string lives until the end of the whole co_await expression, so the buffer
      // stays valid during the write.
      co_await ws.async_write(asio::buffer(std::string("\x01\x02", 2)), token);
    } else if (text == "late please") {
      // Nothing is sent or read until the test sets send_late; then two messages follow back to
      // back.
      co_await log.send_late.wait();
      ws.text(true);
      co_await ws.async_write(asio::buffer(std::string("late")), token);
      co_await ws.async_write(asio::buffer(std::string("later")), token);
    } else {
      ws.text(true);
      co_await ws.async_write(asio::buffer(text), token);
    }
  }
}

awaitable<void> ws_server(ServerConn& conn, WsServerLog& log) {
  auto request = co_await conn.read_request();
  if (request) {
    // The WebSocket stream takes over the connection, so conn's own stream must not be used
    // afterwards. It is destroyed at the end of its block, which closes the socket before ended is
    // set.
    if (conn.tls) {
      websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(*conn.tls));
      co_await serve_frames(ws, *request, log);
    } else {
      websocket::stream<beast::tcp_stream> ws(std::move(*conn.plain));
      co_await serve_frames(ws, *request, log);
    }
  }
  // Also reached when no request came, so that a test waiting for the end does not hang.
  log.ended.set();
}

std::string ws_url(const TestServer& server, bool tls) {
  return server.url("/ws?token=" + kToken, tls ? "wss" : "ws");
}

void expect_text(const WsRead& item, const std::string& text) {
  // A read has three outcomes: an error, an empty value for a closed connection, or a message. A
  // fatal failure here leaves only this helper; the calling coroutine goes on.
  ASSERT_TRUE(item) << describe(item.error());
  ASSERT_TRUE(*item);
  EXPECT_FALSE((*item)->binary);
  EXPECT_EQ((*item)->data, text);
}

TEST(WsClientTest, ExchangesFramesAndSeesTheServerClose) {
  TestPki pki = make_pki("IP:127.0.0.1");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    asio::io_context io;
    WsServerLog log(io.get_executor());
    TestServer server(
        io.get_executor(), [&](ServerConn& conn) { return ws_server(conn, log); },
        tls ? server_tls(pki) : nullptr);
    ClientOptions options;
    options.extra_ca_pem = pki.ca_pem;
    WsClient client(io.get_executor(), options);
    // The coroutine reaches its captures through the lambda object, which must therefore outlive
    // it. The temporary lasts until run returns, and by then the coroutine has ended.
    run(io, [&]() -> awaitable<void> {
      auto conn = co_await client.connect(ws_url(server, tls));
      CO_ASSERT_TRUE(conn) << describe(conn.error());
      EXPECT_EQ(log.target, "/ws?token=" + kToken);

      CO_ASSERT_TRUE(co_await conn->write_text("hello"));
      expect_text(co_await conn->read(), "hello");

      CO_ASSERT_TRUE(co_await conn->write_text("binary please"));
      auto binary = co_await conn->read();
      CO_ASSERT_TRUE(binary && *binary);
      EXPECT_TRUE((*binary)->binary);
      EXPECT_EQ((*binary)->data, std::string("\x01\x02", 2));

      CO_ASSERT_TRUE(co_await conn->write_text("bye"));
      // The second read shows that the end is reported again as an empty value, not as an error.
      for (int i = 0; i < 2; ++i) {
        auto end = co_await conn->read();
        CO_ASSERT_TRUE(end) << describe(end.error());
        EXPECT_FALSE(*end);
      }
    }());
  }
}

TEST(WsClientTest, CloseRunsTheClosingHandshake) {
  asio::io_context io;
  WsServerLog log(io.get_executor());
  TestServer server(io.get_executor(), [&](ServerConn& conn) { return ws_server(conn, log); });
  WsClient client(io.get_executor());
  run(io, [&]() -> awaitable<void> {
    auto conn = co_await client.connect(ws_url(server, false));
    CO_ASSERT_TRUE(conn);
    auto closed = co_await conn->close();
    CO_ASSERT_TRUE(closed) << describe(closed.error());
    // The server stores the close reason before it sets ended, so the checks after run can rely on
    // it.
    co_await log.ended.wait();
    // After the client's own close a read also reports a plain end.
    auto end = co_await conn->read();
    CO_ASSERT_TRUE(end) << describe(end.error());
    EXPECT_FALSE(*end);
  }());
  ASSERT_TRUE(log.close_reason);
  EXPECT_EQ(log.close_reason->code, websocket::close_code::normal);
}

TEST(WsClientTest, DroppedConnectionEndsWithoutCloseFrame) {
  asio::io_context io;
  WsServerLog log(io.get_executor());
  TestServer server(io.get_executor(), [&](ServerConn& conn) { return ws_server(conn, log); });
  WsClient client(io.get_executor());
  run(io, [&]() -> awaitable<void> {
    {
      // conn goes out of scope at the end of this block without close(), which is the drop under
      // test.
      auto conn = co_await client.connect(ws_url(server, false));
      CO_ASSERT_TRUE(conn);
      CO_ASSERT_TRUE(co_await conn->write_text("ping"));
      expect_text(co_await conn->read(), "ping");
    }
    // Must stay outside the block above: while conn is alive the server keeps waiting for a
    // message and ended is not set.
    co_await log.ended.wait();
  }());
  EXPECT_FALSE(log.close_reason);
  EXPECT_TRUE(log.end_error);
  // An error other than closed means that the server lost the connection without receiving a close
  // frame.
  EXPECT_NE(log.end_error, websocket::error::closed);
}

TEST(WsClientTest, AbandonedWaitsLoseNoMessage) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  WsServerLog log(io.get_executor());
  TestServer server(io.get_executor(), [&](ServerConn& conn) { return ws_server(conn, log); });
  WsClient client(io.get_executor());
  run(io, [&]() -> awaitable<void> {
    auto conn = co_await client.connect(ws_url(server, false));
    CO_ASSERT_TRUE(conn);
    CO_ASSERT_TRUE(co_await conn->write_text("late please"));
    asio::steady_timer timer(io);

    timer.expires_after(50ms);
    // The || operator cancels the side that loses. The server is silent until send_late is set, so
    // the timer wins with index 0 and the read is abandoned halfway; the later reads show that
    // this cost no message.
    auto first = co_await (timer.async_wait(asio::use_awaitable) || conn->read());
    EXPECT_EQ(first.index(), 0u);
    timer.expires_after(50ms);
    auto second = co_await (timer.async_wait(asio::use_awaitable) || conn->wait_readable());
    EXPECT_EQ(second.index(), 0u);
    // try_read does not wait; it gives nothing while no message is there.
    EXPECT_FALSE(conn->try_read());

    log.send_late.set();
    expect_text(co_await conn->read(), "late");
    // Takes the second message the other way: wait until something is readable, then fetch it
    // without waiting. The outer optional of try_read says whether there was a result, and
    // expect_text checks the result itself.
    co_await conn->wait_readable();
    auto later = conn->try_read();
    CO_ASSERT_TRUE(later);
    expect_text(*later, "later");
  }());
}

TEST(WsClientTest, IdleTimeoutEndsConnectionToSilentServer) {
  asio::io_context io;
  // Stays unset, so the server's coroutine keeps its stream and the TCP connection open. The
  // client can then end only through its own timeout, not because the peer went away.
  Event never(io.get_executor());
  // Accepts the upgrade and then reads nothing, so even pings go unanswered.
  TestServer server(io.get_executor(), [&](ServerConn& conn) -> awaitable<void> {
    auto request = co_await conn.read_request();
    if (!request) co_return;
    websocket::stream<beast::tcp_stream> ws(std::move(*conn.plain));
    co_await ws.async_accept(*request, asio::as_tuple(asio::use_awaitable));
    co_await never.wait();
  });
  ClientOptions options;
  options.idle_timeout = 300ms;
  WsClient client(io.get_executor(), options);
  run(io, [&]() -> awaitable<void> {
    auto conn = co_await client.connect(ws_url(server, false));
    CO_ASSERT_TRUE(conn);
    auto item = co_await conn->read();
    CO_ASSERT_FALSE(item);
    EXPECT_EQ(item.error().kind, ErrorKind::ws_transport);
    EXPECT_EQ(describe(item.error()), "websocket error: operation timed out");
  }());
}

TEST(WsClientTest, WorksFromAThreadPool) {
  asio::io_context server_io;
  WsServerLog log(server_io.get_executor());
  TestServer server(server_io.get_executor(), [&](ServerConn& conn) { return ws_server(conn, log); });
  std::thread server_thread([&] {
    // Keeps run() from returning when the context has nothing to do; server_io.stop() below ends
    // it.
    auto guard = asio::make_work_guard(server_io);
    server_io.run();
  });
  {
    asio::thread_pool pool(4);
    WsClient client(pool.get_executor());
    // co_spawn is given the lambda itself, not a started coroutine, and keeps it alive while the
    // coroutine runs on the pool's threads.
    auto done = asio::co_spawn(
        pool,
        [&]() -> awaitable<std::string> {
          auto conn = co_await client.connect(ws_url(server, false));
          // Failures are returned as text instead of asserted on a pool thread; they then show up
          // as a mismatch with the expected string.
          if (!conn) co_return describe(conn.error());
          std::string seen;
          for (int i = 0; i < 50; ++i) {
            auto sent = co_await conn->write_text(std::to_string(i));
            if (!sent) co_return describe(sent.error());
            auto item = co_await conn->read();
            if (!item || !*item) co_return "read failed at " + std::to_string(i);
            seen += (*item)->data + ",";
          }
          auto closed = co_await conn->close();
          co_return closed ? seen : describe(closed.error());
        },
        asio::use_future);
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += std::to_string(i) + ",";
    // get() blocks until the coroutine has ended, so client and pool are not destroyed under it.
    // Fifty round trips in order give "0,1," and so on up to "49,".
    EXPECT_EQ(done.get(), expected);
  }
  // Stop comes before join, since the guard would otherwise keep the thread running. The join must
  // come before server and log are destroyed, as the thread uses both.
  server_io.stop();
  server_thread.join();
}

TEST(WsClientTest, ErrorTextsNeverShowTheToken) {
  TestPki pki = make_pki("IP:127.0.0.1");
  asio::io_context io;
  // Declines every upgrade with 401.
  TestServer declining(io.get_executor(), [&](ServerConn& conn) -> awaitable<void> {
    if (co_await conn.read_request()) co_await conn.write(make_response(401, "expired"));
  });
  // The client below is created without the extra certificate authority, so the TLS handshake
  // fails and the handler has nothing to do.
  TestServer untrusted(
      io.get_executor(), [&](ServerConn&) -> awaitable<void> { co_return; }, server_tls(pki));
  // Accepts the upgrade, then drops the TCP connection.
  TestServer dropping(io.get_executor(), [&](ServerConn& conn) -> awaitable<void> {
    auto request = co_await conn.read_request();
    if (!request) co_return;
    websocket::stream<beast::tcp_stream> ws(std::move(*conn.plain));
    co_await ws.async_accept(*request, asio::as_tuple(asio::use_awaitable));
    // Closes the socket beneath the WebSocket layer, so no close frame is sent.
    beast::get_lowest_layer(ws).close();
  });
  // Kept without the query, because the error text is expected to show the URL in this shortened
  // form.
  const std::string refused_base = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/ws";

  struct Case {
    const char* name;
    std::string url;
    ErrorKind kind;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {"refused", refused_base + "?token=" + kToken, ErrorKind::ws_connect,
       "error connecting websocket for url (" + refused_base + "): "},
      {"declined", ws_url(declining, false), ErrorKind::ws_connect,
       "error connecting websocket for url (" + declining.url("/ws", "ws") + "): "},
      {"untrusted", ws_url(untrusted, true), ErrorKind::ws_connect,
       "error connecting websocket for url (" + untrusted.url("/ws", "wss") + "): "},
      {"user info", "ws://" + kToken + "@127.0.0.1:" + std::to_string(closed_port()) + "/ws",
       ErrorKind::ws_connect, "error connecting websocket for url (ws://127.0.0.1:"},
      {"wrong scheme", "https://127.0.0.1/ws?token=" + kToken, ErrorKind::builder, "builder error"},
      {"dropped after opening", ws_url(dropping, false), ErrorKind::ws_transport, "websocket error: "},
  };
  WsClient client(io.get_executor());
  run(io, [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::optional<TransportError> error;
      auto conn = co_await client.connect(c.url);
      // A failed connect gives the error at once. In the "dropped after opening" row connect
      // succeeds and the error comes from the first read; a plain end there would leave error
      // empty and fail the check below.
      if (!conn) {
        error = conn.error();
      } else {
        auto item = co_await conn->read();
        if (!item) error = item.error();
      }
      CO_ASSERT_TRUE(error);
      EXPECT_EQ(error->kind, c.kind);
      std::string text = describe(*error);
      EXPECT_TRUE(text.starts_with(c.text_start)) << text;
      // Searches for the letters and digits of the token only, which percent-encoding leaves
      // alone, so an encoded token would be found too.
      EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
      // url and cause are checked on their own, so a token kept there is caught even if the text
      // does not show it.
      EXPECT_EQ(error->url.find("s3cr3t"), std::string::npos) << error->url;
      EXPECT_EQ(error->cause.find("s3cr3t"), std::string::npos) << error->cause;
    }
  }());
}

}  // namespace
}  // namespace parlaneo::net
