#include "core/runtime.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/logging.h"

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

// The workers are dedicated threads of the facility that join the pool, so
// that each is named and has its alternate signal stack (its overflow is
// traced too).
Runtime::Runtime() : threads_(common::Threads::process()), workers_(0) {
  for (std::size_t i = 0; i < worker_count(); ++i)
    threads_.start_detached("worker", [this] { workers_.attach(); });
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
