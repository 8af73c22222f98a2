#include "core/runtime.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/logging.h"
#include "parlaneo/platform/platform.h"

namespace parlaneo::desktop {

namespace {
std::size_t worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

// glibc gives every thread that allocates an arena of its own, up to eight per
// processor, and memory freed into an arena stays with it. With the runtime's
// workers, its blocking threads and the read-ahead threads of transfers taking
// turns, more and more arenas each kept the peak of what passed through them,
// so the resident set grew with every transfer. A few arenas keep it level.
// Set before main, while the process has one thread: the limit only counts
// once more than eight arenas exist. MALLOC_ARENA_MAX, when set, decides.
[[gnu::constructor]] void limit_malloc_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kMallocArenas);
}
}  // namespace

// The workers are threads of this program's own that join the pool, so that
// each makes its alternate signal stack first and its overflow is traced too.
Runtime::Runtime() : workers_(0), blocking_(kMaxBlockingThreads, kBlockingKeepAlive) {
  for (std::size_t i = 0; i < worker_count(); ++i) {
    std::thread([this] {
      const platform::AlternateSignalStack signal_stack;
      workers_.attach();
    }).detach();
  }
}

void BlockingPool::start_detached(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           ThreadStart start_thread)
    : max_threads_(std::max<std::size_t>(1, max_threads)),
      keep_alive_(keep_alive),
      start_thread_(std::move(start_thread)) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  wait_threads_at_most(0);
}

void BlockingPool::post(std::move_only_function<void()> work) {
  bool start_thread = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    // Every idle thread already has queued work to take: one more thread.
    if (idle_ < queue_.size() && threads_ < max_threads_) {
      ++threads_;
      start_thread = true;
    }
  }
  if (start_thread) {
    try {
      start_thread_([this] { run(); });
      return;
    } catch (const std::system_error&) {
      // No thread to be had now: the work waits for a running one, and when
      // none is left, what is queued runs here rather than never.
      std::unique_lock lock(mutex_);
      --threads_;
      if (threads_ == 0) {
        while (!queue_.empty()) {
          auto queued = std::move(queue_.front());
          queue_.pop_front();
          lock.unlock();
          queued();
          queued = nullptr;
          lock.lock();
          if (threads_ != 0) break;  // a thread came meanwhile and takes the rest
        }
        if (queue_.empty()) return;
      }
    }
  }
  work_ready_.notify_one();
}

std::size_t BlockingPool::threads() {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::wait_threads_at_most(std::size_t count) {
  std::unique_lock lock(mutex_);
  thread_ended_.wait(lock, [&] { return threads_ <= count; });
}

void BlockingPool::run() {
  const platform::AlternateSignalStack signal_stack;  // its overflow is traced too
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = work_ready_.wait_for(lock, keep_alive_,
                                              [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // what the work held is released outside the lock
    lock.lock();
  }
  --threads_;
  // Notified under the lock: the pool may be destroyed as soon as it is released.
  thread_ended_.notify_all();
}

Runtime& Runtime::get() {
  static Runtime* runtime = new Runtime();  // lives until the process ends
  return *runtime;
}

void spawn_detached(awaitable<void> task) {
  asio::co_spawn(Runtime::get().workers(), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log_target("parlaneo_desktop").error("后台任务异常结束: {}", ex.what());
    } catch (...) {
      log_target("parlaneo_desktop").error("后台任务异常结束");
    }
  });
}

awaitable<AsyncMutex::Lock> AsyncMutex::lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        std::unique_lock guard(mutex_);
        if (!locked_) {
          locked_ = true;
          guard.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        waiters_.push_back(Waiter{std::move(ex), std::move(handler)});
      },
      asio::use_awaitable);
  co_return Lock(this);
}

void AsyncMutex::unlock() {
  std::unique_lock guard(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  guard.unlock();
  // Ownership passes straight to the next waiter.
  asio::post(next.executor, std::move(next.handler));
}

}  // namespace parlaneo::desktop
