// Time limits and strands for the LAN coroutines.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

namespace parlaneo::lan::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Runs `op` until the deadline. When the deadline passes first the operation is
// cancelled (its pending read or write abandoned) and the result is none; when both are
// ready at once the operation's result stands.
template <typename T>
asio::awaitable<std::optional<T>> until(asio::awaitable<T> op, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, Clock::duration limit) {
  co_return co_await until(std::move(op), Clock::now() + limit);
}

template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs `op` on a strand of its own, so that a time limit racing a socket operation never
// runs on two threads at once, whatever executor the caller uses.
template <typename T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto result = co_await asio::co_spawn(asio::make_strand(ex), as_optional(std::move(op)),
                                        asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace parlaneo::lan::detail
