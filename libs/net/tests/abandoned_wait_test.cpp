// A caller that gives up waiting for the client while the client works on its
// connection's strand: `write && read` whose write throws, as a download does
// when a batch write fails while the next piece of the body is read.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <stdexcept>
#include <thread>

#include "parlaneo/net/http.h"
#include "test_support.h"

namespace parlaneo::net {
namespace {

using namespace std::chrono_literals;
using namespace test;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;

awaitable<void> answer_hello(ServerConn& conn) {
  while (auto request = co_await conn.read_request()) co_await conn.write(make_response(200, "hello"));
}

awaitable<int> throw_when_opened(asio::steady_timer& opened) {
  co_await opened.async_wait(asio::as_tuple(asio::use_awaitable));
  throw std::runtime_error("batch write failed");
}

// The server runs on a thread of its own. The caller and the client each have a
// context that the test thread runs step by step, so that the order of their
// handlers is the test's choice.
struct AbandonedWait : ::testing::Test {
  asio::io_context served;
  TestServer server{served.get_executor(), answer_hello};
  asio::executor_work_guard<asio::io_context::executor_type> serving{served.get_executor()};
  std::thread server_thread{[this] { served.run(); }};
  asio::io_context caller;
  asio::io_context client_io;
  HttpClient client{client_io.get_executor()};

  ~AbandonedWait() override {
    serving.reset();
    served.stop();
    server_thread.join();
  }

  // Runs both contexts until `done`, with a generous bound of its own.
  void drive(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      caller.restart();
      caller.poll();
      client_io.restart();
      client_io.run_one_for(2ms);
    }
    ASSERT_TRUE(done());
  }

  StreamedResponse answered() {
    std::optional<std::expected<StreamedResponse, TransportError>> got;
    asio::co_spawn(
        caller, [&]() -> awaitable<void> { got = co_await client.request_stream({Method::get, server.url("/")}); },
        asio::detached);
    drive([&] { return got.has_value(); });
    if (!got || !*got) throw std::runtime_error("no answer");
    return std::move(**got);
  }
};

TEST_F(AbandonedWait, OtherBranchThrowsWhileTheClientWorksOnItsStrand) {
  struct Case {
    const char* name;
    std::function<awaitable<int>(HttpClient&, StreamedResponse&, std::string url)> wait;
  };
  static char buffer[64];
  const Case cases[] = {
      {"read_some",
       [](HttpClient&, StreamedResponse& r, std::string) -> awaitable<int> {
         auto got = co_await r.read_some(buffer);
         co_return got ? static_cast<int>(*got) : -1;
       }},
      {"read",
       [](HttpClient&, StreamedResponse& r, std::string) -> awaitable<int> {
         auto got = co_await r.read(buffer);
         co_return got ? static_cast<int>(*got) : -1;
       }},
      {"request",
       [](HttpClient& c, StreamedResponse&, std::string url) -> awaitable<int> {
         auto got = co_await c.request_stream({Method::get, std::move(url)});
         co_return got ? static_cast<int>(got->status()) : -1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamedResponse response = answered();
    asio::steady_timer opened(caller, asio::steady_timer::time_point::max());
    bool threw = false;
    bool resumed = false;
    asio::co_spawn(
        caller,
        [&]() -> awaitable<void> {
          try {
            (void)co_await (throw_when_opened(opened) && c.wait(client, response, server.url("/")));
          } catch (const std::runtime_error&) {
            threw = true;
          }
          resumed = true;
        },
        asio::detached);
    caller.restart();
    caller.poll();      // both branches start; the client's part waits for its context
    opened.cancel();    // the throw is queued first
    client_io.restart();
    client_io.run();    // the client's part ends; its completion is queued for the caller
    caller.run_one();   // the other branch throws and gives up this one
    caller.poll();      // the completion arrives and the caller moves on
    client_io.restart();
    client_io.poll();   // nothing of the caller's may be left to run here
    EXPECT_TRUE(threw);
    EXPECT_TRUE(resumed);
  }
}

}  // namespace
}  // namespace parlaneo::net
