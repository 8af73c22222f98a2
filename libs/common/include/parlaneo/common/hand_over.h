// A value handed to a waiting coroutine by whoever has it, from any thread.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <utility>

namespace parlaneo::common {

// The function that hands a waiter its value; called once, from any thread.
template <typename T>
using HandOver = std::move_only_function<void(T)>;

// Awaits a value handed over later, or at once: `start` runs when the wait begins and gets
// the function to hand the value with, which it keeps (under its own lock) or calls. The
// waiter resumes on its own executor, posted there, never inside the call that hands the
// value, so the caller may hold a lock of its own.
template <typename T, typename Start>
boost::asio::awaitable<T> await_handed(Start start) {
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      [&start](auto handler) {
        start(HandOver<T>([h = std::move(handler)](T value) mutable {
          const auto executor = boost::asio::get_associated_executor(h);
          boost::asio::post(executor, [h = std::move(h), value = std::move(value)]() mutable {
            std::move(h)(std::move(value));
          });
        }));
      },
      boost::asio::use_awaitable);
}

}  // namespace parlaneo::common
