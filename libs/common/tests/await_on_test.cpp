#include "parlaneo/common/await_on.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

namespace parlaneo::common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using boost::system::error_code;
using Gate = asio::experimental::channel<void(error_code)>;

// Throws once the test opens its timer: the branch of an `&&` that fails.
asio::awaitable<int> throw_when_opened(asio::steady_timer& opened) {
  co_await opened.async_wait(asio::as_tuple(asio::use_awaitable));
  throw std::runtime_error("batch write failed");
}

// The caller on one context, the awaited operation on another, each run by the test
// thread step by step, so that the order of their handlers is the test's choice.
struct TwoContexts : ::testing::Test {
  asio::io_context caller;
  asio::io_context other;
  asio::steady_timer opened{caller, asio::steady_timer::time_point::max()};
  bool threw = false;
  bool resumed = false;

  // `throw_when_opened && await_on(other, op)` on the caller's context.
  void start(asio::awaitable<int> op) {
    auto race = [](TwoContexts& t, asio::awaitable<int> op) -> asio::awaitable<void> {
      try {
        (void)co_await (throw_when_opened(t.opened) &&
                        await_on(t.other, std::move(op), std::chrono::hours(1)));
      } catch (const std::runtime_error&) {
        t.threw = true;
      }
      t.resumed = true;
    };
    asio::co_spawn(caller, race(*this, std::move(op)), asio::detached);
    caller.poll();  // both branches start; the operation waits for `other`
  }
};

// The operation ends first and its completion is already queued for the caller when the
// other branch throws: the caller's cancellation must not be forwarded to the
// operation's context, where it would run after the caller's state is gone
// (AddressSanitizer reports that use after free in the last poll).
TEST_F(TwoContexts, CancellationAfterTheOperationEndedStaysWithTheCaller) {
  auto op = []() -> asio::awaitable<int> { co_return 7; };
  start(op());
  opened.cancel();  // the throw is queued before the operation's completion
  other.run();      // the operation ends; its completion is queued for the caller
  caller.run_one();  // the other branch throws and cancels this one
  caller.poll();     // the completion arrives; the caller moves on
  other.restart();
  other.poll();
  EXPECT_TRUE(threw);
  EXPECT_TRUE(resumed);
}

// A cancellation while the operation still runs does not reach it: the caller resumes
// once the operation has ended by itself.
TEST_F(TwoContexts, OperationRunsToItsEndWhenTheCallerIsCancelled) {
  Gate gate(other, 1);
  std::optional<error_code> seen;
  auto op = [](Gate& gate, std::optional<error_code>& seen) -> asio::awaitable<int> {
    auto [ec] = co_await gate.async_receive(asio::as_tuple(asio::use_awaitable));
    seen = ec;
    co_return 7;
  };
  start(op(gate, seen));
  opened.cancel();
  caller.poll();  // the other branch throws
  other.poll();   // the operation waits at its gate
  EXPECT_FALSE(seen);
  EXPECT_FALSE(resumed);
  gate.try_send(error_code{});
  other.poll();
  caller.poll();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(*seen) << seen->message();
  EXPECT_TRUE(threw);
  EXPECT_TRUE(resumed);
}

// The other context on a thread of its own; the caller is run by the test thread until
// its coroutine ends, for a few seconds at most: a wait that would last the operation's
// limit fails the test then, and what still waits on the other context is dropped.
struct OtherThread : ::testing::Test {
  static constexpr auto kBound = 10s;
  asio::io_context caller;
  asio::io_context other;
  asio::executor_work_guard<asio::io_context::executor_type> guard{other.get_executor()};
  std::thread runner{[this] { other.run(); }};
  bool ended = true;

  ~OtherThread() override {
    guard.reset();
    if (!ended) other.stop();
    runner.join();
  }

  void run_caller(asio::awaitable<void> body) {
    ended = false;
    auto wrap = [](asio::awaitable<void> body, bool& ended) -> asio::awaitable<void> {
      co_await std::move(body);
      ended = true;
    };
    asio::co_spawn(caller, wrap(std::move(body), ended), asio::detached);
    caller.restart();
    caller.run_for(kBound);
    ASSERT_TRUE(ended) << "the caller still waits after " << kBound.count() << " s";
  }
};

TEST_F(OtherThread, LimitCancelsTheOperationOnItsOwnContext) {
  Gate gate(other, 1);
  std::optional<error_code> seen;
  bool on_other = false;
  auto op = [&]() -> asio::awaitable<int> {
    auto [ec] = co_await gate.async_receive(asio::as_tuple(asio::use_awaitable));
    seen = ec;
    on_other = other.get_executor().running_in_this_thread();
    co_return 7;
  };
  std::optional<std::optional<int>> result;
  run_caller([&]() -> asio::awaitable<void> {
    result = co_await await_on(other, op(), 20ms);
  }());
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);  // the wait was cancelled
  EXPECT_TRUE(on_other);
}

// The operation throws on its own context, after a step there. The caller catches it at
// once: under a limit, not when the limit would have passed (an hour, far past the run's
// bound).
TEST_F(OtherThread, OperationsExceptionReachesTheCaller) {
  auto op = [&]() -> asio::awaitable<int> {
    co_await asio::post(other, asio::use_awaitable);
    throw std::logic_error("broken");
  };
  bool caught_under_limit = false;
  bool caught_own_limits = false;
  run_caller([&]() -> asio::awaitable<void> {
    try {
      (void)co_await await_on(other, op(), std::chrono::hours(1));
    } catch (const std::logic_error&) {
      caught_under_limit = true;
    }
    try {
      (void)co_await await_on(other, op(), kOwnStepLimits);
    } catch (const std::logic_error&) {
      caught_own_limits = true;
    }
  }());
  EXPECT_TRUE(caught_under_limit);
  EXPECT_TRUE(caught_own_limits);
}

TEST_F(OtherThread, OwnStepLimitsHandsTheResultOver) {
  auto op = [&]() -> asio::awaitable<int> {
    EXPECT_TRUE(other.get_executor().running_in_this_thread());
    co_return 7;
  };
  int result = 0;
  run_caller([&]() -> asio::awaitable<void> {
    result = co_await await_on(other, op(), kOwnStepLimits);
  }());
  EXPECT_EQ(result, 7);
}

}  // namespace
}  // namespace parlaneo::common
