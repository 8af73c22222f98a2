// The asynchronous runtime of the client: a pool of worker threads for commands
// and background tasks, a pool for blocking file and store work, and the small
// tools built on them (detached tasks, an asynchronous mutex, blocking waits).
#pragma once

#include <deque>
#include <exception>
#include <future>
#include <mutex>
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

namespace parlaneo::desktop {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;

class Runtime {
 public:
  // The process-wide runtime, started on first use.
  static Runtime& get();

  asio::thread_pool& workers() { return workers_; }
  asio::thread_pool& blocking() { return blocking_; }

 private:
  Runtime();
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

// Starts a task on the worker pool; nobody awaits or cancels it. An exception
// that escapes the task is logged.
void spawn_detached(awaitable<void> task);

// Runs a blocking function on the blocking pool and resumes the caller with its
// result on the caller's own executor.
template <class F>
auto run_blocking(F f) -> awaitable<decltype(f())> {
  using R = decltype(f());
  co_return co_await asio::co_spawn(
      Runtime::get().blocking(),
      [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); }, asio::use_awaitable);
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
