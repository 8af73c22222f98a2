// Time limits and strands for the LAN coroutines.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "parlaneo/common/await_on.h"
#include "parlaneo/common/threads.h"

namespace parlaneo::lan::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Runs `op` until the deadline. When the deadline passes first the operation is
// cancelled (its pending read or write abandoned) and the result is none; when both are
// ready at once the operation's result stands. The timer's wait ends without an exception
// when the operation wins: a thrown and caught cancellation cost tens of microseconds of
// unwinding on every step it bounds.
template <typename T>
asio::awaitable<std::optional<T>> until(asio::awaitable<T> op, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto result =
      co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, Clock::duration limit) {
  co_return co_await until(std::move(op), Clock::now() + limit);
}

// The same time limit for each of a series of operations on one socket, kept by one timer
// that is re-armed lazily instead of a timer per operation. When an operation's limit
// passes, the socket's pending operations are cancelled and the result is none; an
// operation that succeeds anyway stands. Use from one strand only.
class SocketDeadline {
 public:
  // `executor` is the strand the operations run on.
  SocketDeadline(const asio::any_io_executor& executor, asio::ip::tcp::socket& socket,
                 Clock::duration limit)
      : state_(std::make_shared<State>(executor, socket, limit)) {}
  ~SocketDeadline() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  template <typename T>
  asio::awaitable<std::optional<T>> run(asio::awaitable<T> op) {
    state_->deadline = Clock::now() + state_->limit;
    state_->active = true;
    state_->expired = false;
    if (!state_->waiting) arm(state_);
    T result = co_await std::move(op);
    state_->active = false;
    if (state_->expired && !result) co_return std::nullopt;
    co_return std::move(result);
  }

 private:
  struct State {
    State(const asio::any_io_executor& executor, asio::ip::tcp::socket& s, Clock::duration l)
        : socket(&s), timer(executor), limit(l) {}
    asio::ip::tcp::socket* socket;
    asio::steady_timer timer;
    Clock::duration limit;
    Clock::time_point deadline{};
    bool active = false;
    bool waiting = false;
    bool expired = false;
  };

  // Waits until the current deadline; a deadline moved forward meanwhile is waited for in
  // turn, and one that passes with an operation pending cancels it.
  static void arm(const std::shared_ptr<State>& state) {
    state->waiting = true;
    state->timer.expires_at(state->deadline);
    state->timer.async_wait([state](const boost::system::error_code& ec) {
      state->waiting = false;
      if (ec || state->socket == nullptr || !state->active) return;
      if (Clock::now() < state->deadline) {
        arm(state);
        return;
      }
      state->expired = true;
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// Runs `op` on a strand of its own, so that a time limit racing a socket operation never
// runs on two threads at once, whatever executor the caller uses. The caller cannot
// cancel it; `limit` bounds it instead (none when it passes).
template <typename T>
asio::awaitable<std::optional<T>> on_own_strand(asio::awaitable<T> op, Clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await common::await_on(asio::make_strand(ex), std::move(op), limit);
}

// Makes in `slot` an object whose construction starts threads; false when the process
// gives it none (its cap of dedicated threads reached, or none from the system).
template <typename T, typename... Args>
bool emplace_with_threads(std::optional<T>& slot, Args&&... args) {
  try {
    slot.emplace(std::forward<Args>(args)...);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// A thread of its own for the whole of one connection: every read, write and timer of it
// completes on that thread, so a frame never waits for another thread to be woken, as it
// would on a shared pool. The thread (a dedicated one of the process's facility) is given
// back when the object goes, which must not happen on the thread itself.
class OwnThread {
 public:
  OwnThread()
      : io_(1),
        guard_(io_.get_executor()),
        reactor_(io_),
        thread_(common::Threads::process().start("lan-conn", [this] { io_.run(); })) {}
  ~OwnThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  OwnThread(const OwnThread&) = delete;
  OwnThread& operator=(const OwnThread&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `op` on this thread; the caller resumes on its own executor and cannot cancel it.
  // Each step of a connection's exchange keeps its own time limit.
  template <typename T>
  asio::awaitable<T> run(asio::awaitable<T> op) {
    co_return co_await common::await_on(io_, std::move(op), common::kOwnStepLimits);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  // Makes the context's reactor before its thread runs, so that the idle thread waits in
  // the reactor, which a post from another thread wakes while it holds the context's
  // lock; without one it waits on a condition variable that the poster signals after
  // letting the lock go, and the object, which may go as soon as the posted work has
  // ended, could be destroyed under that signal.
  asio::steady_timer reactor_;
  common::JoinHandle thread_;
};

// The same connection, handled from now on by `executor`'s context.
inline asio::ip::tcp::socket rehome(asio::ip::tcp::socket socket,
                                    const asio::any_io_executor& executor) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return socket;
  const auto handle = socket.release(ec);
  if (ec) return socket;
  asio::ip::tcp::socket moved(executor);
  moved.assign(local.protocol(), handle, ec);
  return moved;
}

}  // namespace parlaneo::lan::detail
