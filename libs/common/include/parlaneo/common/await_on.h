// The one way to await an operation that runs on another executor (a strand of a
// connection, a thread of its own) from a coroutine.
//
// Asio 1.81's co_spawn hands a cancellation of the awaiting coroutine to the spawned
// operation through a raw pointer into the awaiting coroutine's state, dispatched to the
// operation's executor. When the operation ends before that dispatch runs (it ran on
// another thread, or the awaiting coroutine moved on), the cancellation runs on freed
// memory; `a && b` cancels the other branch whenever one throws, so any exception next to
// such an await is enough. Operations awaited here never see the caller's cancellation:
// each has a time limit of its own instead, kept by a timer on the operation's executor,
// which cancels the operation there, where its handlers run.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace parlaneo::common {

// The completion token for an operation on another executor: use_awaitable without the
// caller's cancellation.
inline auto uncancellable() {
  return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                             boost::asio::use_awaitable);
}

// Marks an operation that keeps a time limit on each of its own steps (a whole connection
// whose every read and write is bounded, a service that ends at a generation change):
// only the caller's cancellation is kept from it.
struct OwnStepLimits {};
inline constexpr OwnStepLimits kOwnStepLimits{};

namespace detail {

template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Ends when `limit` has passed; ends early, quietly, when cancelled.
inline boost::asio::awaitable<void> limit_watch(std::chrono::steady_clock::duration limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(limit);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// How an operation raced against its limit ended: its result or its exception.
template <typename T>
struct Ended {
  std::optional<T> result;
  std::exception_ptr error;
};

// The operation's exception held as a result: `||` ends the race at the first branch that
// succeeds, so a branch that throws would leave the watch to run out its limit, and the
// exception would be lost to the watch's quiet end.
// Filled member by member: g++ 12 destroys a brace-built temporary that holds a
// co_await's result twice.
template <typename T>
boost::asio::awaitable<Ended<T>> caught(boost::asio::awaitable<T> op) {
  Ended<T> ended;
  try {
    ended.result = co_await std::move(op);
  } catch (...) {
    ended.error = std::current_exception();
  }
  co_return ended;
}

// Runs on the operation's executor: the operation against its limit.
template <typename T>
boost::asio::awaitable<std::optional<T>> limited(boost::asio::awaitable<T> op,
                                                 std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (caught(std::move(op)) || limit_watch(limit));
  if (raced.index() != 0) co_return std::nullopt;
  auto& ended = std::get<0>(raced);
  if (ended.error) std::rethrow_exception(ended.error);
  co_return std::move(ended.result);
}

}  // namespace detail

// Runs `op` on `executor` (an executor or an execution context) and awaits it without
// handing it the caller's cancellation. When `limit` passes first, the operation is
// cancelled on its executor and the result is none; when both happen at once, whichever
// came first stands. A caller whose wait is cancelled (the other branch of an `&&` threw)
// resumes once the operation has ended. The operation's exception reaches the caller.
template <typename T, typename Executor>
boost::asio::awaitable<std::optional<T>> await_on(Executor&& executor, boost::asio::awaitable<T> op,
                                                  std::chrono::steady_clock::duration limit) {
  static_assert(!std::is_void_v<T>, "an operation awaited with a limit gives a result");
  co_return co_await boost::asio::co_spawn(std::forward<Executor>(executor),
                                           detail::limited(std::move(op), limit),
                                           uncancellable());
}

// The same for an operation that bounds each of its steps itself: no limit of its own.
template <typename T, typename Executor>
boost::asio::awaitable<T> await_on(Executor&& executor, boost::asio::awaitable<T> op,
                                   OwnStepLimits) {
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(std::forward<Executor>(executor), std::move(op),
                                   uncancellable());
  } else {
    // As an optional: co_spawn wants a result it can make empty, which T may not allow.
    auto result = co_await boost::asio::co_spawn(std::forward<Executor>(executor),
                                                 detail::as_optional(std::move(op)),
                                                 uncancellable());
    co_return std::move(*result);
  }
}

}  // namespace parlaneo::common
