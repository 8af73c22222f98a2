#include "core/runtime.h"

#include <algorithm>
#include <thread>

#include "core/logging.h"

namespace parlaneo::desktop {

namespace {
std::size_t worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime() : workers_(worker_count()), blocking_(std::max<std::size_t>(4, worker_count())) {}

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
