#include "parlaneo/common/threads.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "parlaneo/platform/platform.h"

namespace parlaneo::common {

void start_system_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

namespace {

// The name a spare thread carries between two pieces of work.
constexpr std::string_view kSpareRole = "spare";

// What every thread of the facility is given first: its name and the
// alternate stack that lets the crash trace run after a stack overflow.
void run_as_program_thread(std::string_view role, const std::function<void()>& body) {
  const platform::AlternateSignalStack signal_stack;
  platform::name_this_thread(role);
  body();
}

std::system_error no_thread() {
  return std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                           "no dedicated thread left");
}

}  // namespace

// One spare thread: its next work is handed over through `work`.
struct Threads::Spare {
  std::condition_variable wake;
  std::string role;
  std::function<void()> work;
  std::shared_ptr<JoinHandle::Done> done;  // none for work that nobody joins
};

// ---- join handles ----

struct JoinHandle::Done {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;

  void mark() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
  }
};

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    join();
    done_ = std::move(other.done_);
  }
  return *this;
}

void JoinHandle::join() {
  if (!done_) return;
  std::unique_lock lock(done_->mutex);
  done_->changed.wait(lock, [&] { return done_->done; });
  lock.unlock();
  done_.reset();
}

// ---- the facility ----

Threads::Threads(ThreadTuning tuning, ThreadStart start)
    : tuning_(tuning), start_thread_(std::move(start)) {}

Threads::~Threads() {
  {
    std::lock_guard lock(pool_mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  wait_pool_threads_at_most(0);
  {
    std::lock_guard lock(dedicated_mutex_);
    dedicated_stopping_ = true;
    for (Spare* spare : spares_) spare->wake.notify_one();
  }
  wait_dedicated_threads_at_most(0);
}

namespace {

std::atomic<Threads*> g_process{nullptr};
std::mutex g_process_making;

// The process's facility, made with `tuning` when it does not exist yet.
Threads& process_threads(const ThreadTuning* tuning) {
  std::lock_guard lock(g_process_making);
  if (Threads* made = g_process.load(std::memory_order_acquire)) {
    if (tuning != nullptr) throw std::logic_error("the process's threads were made already");
    return *made;
  }
  auto* made =
      new Threads(tuning != nullptr ? *tuning : ThreadTuning{});  // lives until the process ends
  g_process.store(made, std::memory_order_release);
  return *made;
}

}  // namespace

Threads& Threads::process() {
  if (Threads* made = g_process.load(std::memory_order_acquire)) return *made;
  return process_threads(nullptr);
}

Threads& Threads::start_process(ThreadTuning tuning) { return process_threads(&tuning); }

// ---- queued work ----

void Threads::post(std::move_only_function<void()> work) {
  bool start_thread = false;
  {
    std::lock_guard lock(pool_mutex_);
    queue_.push_back(std::move(work));
    // Every idle thread already has queued work to take: one more thread.
    if (pool_idle_ < queue_.size() && pool_threads_ < std::max<std::size_t>(1, tuning_.pool_threads)) {
      ++pool_threads_;
      start_thread = true;
    }
  }
  if (start_thread) {
    try {
      start_thread_([this] { run_as_program_thread("pool", [this] { run_pool(); }); });
      return;
    } catch (const std::system_error&) {
      // No thread to be had now: the work waits for a running one, and when
      // none is left, what is queued runs here rather than never.
      std::unique_lock lock(pool_mutex_);
      --pool_threads_;
      if (pool_threads_ == 0) {
        while (!queue_.empty()) {
          auto queued = std::move(queue_.front());
          queue_.pop_front();
          lock.unlock();
          queued();
          queued = nullptr;
          lock.lock();
          if (pool_threads_ != 0) break;  // a thread came meanwhile and takes the rest
        }
        if (queue_.empty()) return;
      }
    }
  }
  work_ready_.notify_one();
}

std::size_t Threads::pool_threads() {
  std::lock_guard lock(pool_mutex_);
  return pool_threads_;
}

void Threads::wait_pool_threads_at_most(std::size_t count) {
  std::unique_lock lock(pool_mutex_);
  pool_thread_ended_.wait(lock, [&] { return pool_threads_ <= count; });
}

void Threads::run_pool() {
  std::unique_lock lock(pool_mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++pool_idle_;
      const bool woken = work_ready_.wait_for(lock, tuning_.pool_keep_alive,
                                              [&] { return !queue_.empty() || stopping_; });
      --pool_idle_;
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
  --pool_threads_;
  // Notified under the lock: the facility may be destroyed as soon as it is released.
  pool_thread_ended_.notify_all();
}

// ---- dedicated threads ----

JoinHandle Threads::start(std::string_view role, std::function<void()> work) {
  auto done = std::make_shared<JoinHandle::Done>();
  hand_over(std::string(role), std::move(work), done);
  return JoinHandle(std::move(done));
}

void Threads::start_detached(std::string_view role, std::function<void()> work) {
  hand_over(std::string(role), std::move(work), nullptr);
}

void Threads::hand_over(std::string role, std::function<void()> work,
                        std::shared_ptr<JoinHandle::Done> done) {
  std::unique_lock lock(dedicated_mutex_);
  if (dedicated_running_ >= std::max<std::size_t>(1, tuning_.dedicated_threads)) throw no_thread();
  ++dedicated_running_;
  if (!spares_.empty()) {
    Spare* spare = spares_.back();
    spares_.pop_back();
    spare->role = std::move(role);
    spare->work = std::move(work);
    spare->done = std::move(done);
    spare->wake.notify_one();
    return;
  }
  ++dedicated_threads_;
  lock.unlock();
  auto* spare = new Spare;
  spare->role = std::move(role);
  spare->work = std::move(work);
  spare->done = std::move(done);
  try {
    start_thread_([this, spare] {
      const platform::AlternateSignalStack signal_stack;
      run_spare(std::unique_ptr<Spare>(spare));
    });
  } catch (const std::system_error&) {
    delete spare;
    lock.lock();
    --dedicated_threads_;
    --dedicated_running_;
    dedicated_thread_ended_.notify_all();
    throw;
  }
}

void Threads::run_spare(std::unique_ptr<Spare> spare) {
  std::unique_lock lock(dedicated_mutex_, std::defer_lock);
  for (;;) {
    platform::name_this_thread(spare->role);
    spare->work();
    spare->work = nullptr;
    const auto done = std::move(spare->done);
    platform::name_this_thread(kSpareRole);
    // Back among the spare ones before the work counts as ended, so that work
    // started after it ended finds this thread.
    lock.lock();
    --dedicated_running_;
    const bool stays = !dedicated_stopping_ && spares_.size() < tuning_.spare_threads;
    if (stays) spares_.push_back(spare.get());
    if (done) done->mark();
    if (!stays) break;
    spare->wake.wait_for(lock, tuning_.spare_keep_alive,
                         [&] { return spare->work != nullptr || dedicated_stopping_; });
    if (spare->work == nullptr) {
      std::erase(spares_, spare.get());
      break;
    }
    lock.unlock();
  }
  --dedicated_threads_;
  // Notified under the lock: the facility may be destroyed as soon as it is released.
  dedicated_thread_ended_.notify_all();
}

std::size_t Threads::dedicated_threads() {
  std::lock_guard lock(dedicated_mutex_);
  return dedicated_threads_;
}

std::size_t Threads::spare_threads() {
  std::lock_guard lock(dedicated_mutex_);
  return spares_.size();
}

void Threads::wait_dedicated_threads_at_most(std::size_t count) {
  std::unique_lock lock(dedicated_mutex_);
  dedicated_thread_ended_.wait(lock, [&] { return dedicated_threads_ <= count; });
}

}  // namespace parlaneo::common
