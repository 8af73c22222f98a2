// Small loopback servers, certificates and an event type for the network
// library's tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlaneo::net::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// Runs the coroutine on the context until it ends; rethrows its exception.
void run(asio::io_context& io, asio::awaitable<void> body);

// A one-shot signal between coroutines of one context.
class Event {
 public:
  explicit Event(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void set() {
    set_ = true;
    timer_.cancel();
  }
  bool is_set() const { return set_; }
  asio::awaitable<void> wait() {
    while (!set_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// One accepted connection, plain or TLS (after the server's handshake).
struct ServerConn {
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  std::string server_name;  // the name the client announced over TLS

  // The next request, or nothing when the client closed or sent garbage.
  asio::awaitable<std::optional<HttpRequest>> read_request();
  asio::awaitable<void> write(const HttpResponse& response);
  asio::awaitable<void> write_raw(std::string_view bytes);
  void close();
};

// The usual response: status, body and "Content-Length", keep-alive.
HttpResponse make_response(unsigned status, std::string body, unsigned version = 11);

// Listens on 127.0.0.1 on a free port and runs the handler for every
// accepted connection.
class TestServer {
 public:
  using Handler = std::function<asio::awaitable<void>(ServerConn&)>;

  TestServer(asio::any_io_executor ex, Handler handler,
             std::shared_ptr<asio::ssl::context> tls = nullptr);
  ~TestServer();

  unsigned short port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "http") const;
  int connections() const { return state_->connections; }

 private:
  struct State {
    State(asio::any_io_executor ex, Handler h, std::shared_ptr<asio::ssl::context> t)
        : acceptor(ex), handler(std::move(h)), tls(std::move(t)) {}
    asio::ip::tcp::acceptor acceptor;
    Handler handler;
    std::shared_ptr<asio::ssl::context> tls;
    std::atomic<int> connections{0};
  };
  static asio::awaitable<void> accept_loop(std::shared_ptr<State> state);
  static asio::awaitable<void> serve(std::shared_ptr<State> state, asio::ip::tcp::socket socket);

  std::shared_ptr<State> state_;
  unsigned short port_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
unsigned short closed_port();

// A test certificate authority and one server certificate it signed.
struct TestPki {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

// subject_alt_names such as "IP:127.0.0.1" or "DNS:localhost".
TestPki make_pki(const std::string& subject_alt_names);

std::shared_ptr<asio::ssl::context> server_tls(const TestPki& pki);

}  // namespace parlaneo::net::test

// Fatal assertions for coroutine bodies, which cannot use a plain return: the
// failure (with anything streamed into it) is reported, then the loop's
// second pass leaves the coroutine.
#define CO_FATAL_FAILURE_(message)                                         \
  for (bool co_report_ = true;; co_report_ = false)                        \
    if (!co_report_) co_return;                                            \
    else                                                                   \
      GTEST_MESSAGE_(message, ::testing::TestPartResult::kFatalFailure)
#define CO_ASSERT_TRUE(condition) \
  GTEST_TEST_BOOLEAN_(condition, #condition, false, true, CO_FATAL_FAILURE_)
#define CO_ASSERT_FALSE(condition) \
  GTEST_TEST_BOOLEAN_(!(condition), #condition, true, false, CO_FATAL_FAILURE_)
