// The asynchronous runtime of the client: a pool of worker threads for commands
// and background tasks, the process's thread facility (common/threads.h) for
// blocking file and store work, and the small tools built on them (detached
// tasks, an asynchronous mutex, blocking waits).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "parlaneo/common/threads.h"

namespace parlaneo::desktop {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;

// Arenas of the C library's allocator that the process's threads share.
inline constexpr int kMallocArenas = 4;

class Runtime {
 public:
  // The process-wide runtime, started on first use.
  static Runtime& get();

  asio::thread_pool& workers() { return workers_; }
  // The process's thread facility: run_blocking queues its work there, and
  // the workers are dedicated threads of it.
  common::Threads& threads() { return threads_; }

 private:
  Runtime();
  common::Threads& threads_;
  asio::thread_pool workers_;
};

// Starts a task on the worker pool; nobody awaits or cancels it. An exception
// that escapes the task is logged.
void spawn_detached(awaitable<void> task);

// Runs a blocking function as queued work of the thread facility and resumes the caller with its
// result (or its exception) on the caller's own executor.
template <class F>
auto run_blocking(F f) -> awaitable<decltype(f())> {
  using R = decltype(f());
  // Filled on the pool thread while this frame is suspended.
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr error;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&f, &result, &error](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        Runtime::get().threads().post(
            [&f, &result, &error, ex, handler = std::move(handler)]() mutable {
              try {
                if constexpr (std::is_void_v<R>) {
                  f();
                } else {
                  result.emplace(f());
                }
              } catch (...) {
                error = std::current_exception();
              }
              asio::post(ex, std::move(handler));
            });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Blocks the calling thread, which must not be a worker, until the task ended.
template <class T>
T block_on(awaitable<T> task) {
  return asio::co_spawn(Runtime::get().workers(), std::move(task), asio::use_future).get();
}

// A mutex whose waiters are suspended tasks, not blocked threads. Waiters are
// served in arrival order.
class AsyncMutex {
 public:
  class Lock {
   public:
    Lock() = default;
    explicit Lock(AsyncMutex* m) : m_(m) {}
    Lock(Lock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Lock& operator=(Lock&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Lock() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  awaitable<Lock> lock();

 private:
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> handler;
  };
  std::deque<Waiter> waiters_;
};

// A value reached only while its asynchronous lock is held.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(AsyncMutex::Lock lock, T* value) : lock_(std::move(lock)), value_(value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    AsyncMutex::Lock lock_;
    T* value_;
  };

  awaitable<Guard> lock() {
    auto l = co_await mutex_.lock();
    co_return Guard(std::move(l), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace parlaneo::desktop
