// The asynchronous runtime of the client: a pool of worker threads for commands
// and background tasks, a pool for blocking file and store work, and the small
// tools built on them (detached tasks, an asynchronous mutex, blocking waits).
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

namespace parlaneo::desktop {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;

// Threads for work that may block for long (file reads and writes, the
// credential store). A thread is added whenever every thread is busy, up to
// `max_threads`, so work that waits on a slow or stuck file system never keeps
// other work from starting; a thread left idle for `keep_alive` ends.
class BlockingPool {
 public:
  // Starts a thread that runs the function, or throws std::system_error when
  // the system gives none.
  using ThreadStart = std::function<void(std::function<void()>)>;
  // A detached std::thread.
  static void start_detached(std::function<void()> body);

  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
               ThreadStart start_thread = start_detached);
  // Lets the queued work run, then waits for every thread to end.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the work for a thread of the pool. When no thread can be started
  // and the pool has none left to take it, the work queued runs here, on the
  // caller, instead of waiting for a thread that would never come.
  void post(std::move_only_function<void()> work);
  // The threads running now.
  std::size_t threads();
  // Waits until at most `count` threads are left.
  void wait_threads_at_most(std::size_t count);

 private:
  void run();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  const ThreadStart start_thread_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable thread_ended_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Arenas of the C library's allocator that the process's threads share.
inline constexpr int kMallocArenas = 4;

class Runtime {
 public:
  // The process-wide runtime, started on first use.
  static Runtime& get();

  asio::thread_pool& workers() { return workers_; }
  BlockingPool& blocking() { return blocking_; }

  // Most threads of the blocking pool, and how long an idle one stays.
  static constexpr std::size_t kMaxBlockingThreads = 512;
  static constexpr std::chrono::seconds kBlockingKeepAlive{10};

 private:
  Runtime();
  asio::thread_pool workers_;
  BlockingPool blocking_;
};

// Starts a task on the worker pool; nobody awaits or cancels it. An exception
// that escapes the task is logged.
void spawn_detached(awaitable<void> task);

// Runs a blocking function on the blocking pool and resumes the caller with its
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
        Runtime::get().blocking().post(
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
