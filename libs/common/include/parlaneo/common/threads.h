// Where the program's threads come from. One facility, one instance for the
// process (Threads::process(), which the runtime runs on; its settings given
// by Threads::start_process at the start of main), offering two kinds of
// thread and one helper:
//
// - queued work: short blocking calls (file reads and writes, the credential
//   store) queued for a pool that grows while every thread is busy, up to its
//   cap, so work stuck on a file system never keeps other work waiting; idle
//   threads end after a while. Work is never stranded: when no thread can be
//   started and none is left to take it, it runs on the caller.
// - dedicated threads for long work (a LAN connection's own thread, a reader
//   ahead, a writer, a hasher), with a cap of their own; they come from a set
//   of spare threads that outlive their work, so a short transfer starts none.
// - StageQueue: items handed in order to work on a dedicated thread, the stage
//   of a transfer's pipeline.
//
// Every thread the facility starts is named after its role (the platform's
// name scheme, "ts-" and the role) and has the alternate signal stack that the
// crash trace needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace parlaneo::common {

// The facility's settings. The defaults were chosen with the benchmarks of
// bench/ (bench/README.md): the pool's cap keeps far more threads than stuck
// file systems took there, and spare threads that live a minute make a short
// LAN transfer start none (`bench/run-lan-program`, 1 MiB sends).
struct ThreadTuning {
  // Queued work: most threads at once, and how long an idle one stays.
  std::size_t pool_threads = 512;
  std::chrono::milliseconds pool_keep_alive{10'000};
  // Dedicated threads: most running work at once (a LAN transfer takes two or
  // three); beyond it a start fails as when the system gives no thread.
  std::size_t dedicated_threads = 512;
  // Spare threads kept idle at most, and how long an idle one waits for work.
  std::size_t spare_threads = 32;
  std::chrono::milliseconds spare_keep_alive{60'000};
};

// Starts a thread that runs `body`, or throws std::system_error when the
// system gives none. Tests substitute starts that fail.
using ThreadStart = std::function<void(std::function<void()> body)>;
// A detached std::thread.
void start_system_thread(std::function<void()> body);

class Threads;

// The join handle of work on a dedicated thread: not the thread, which goes
// back among the spare ones when the work ends. Destroying the handle joins.
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  ~JoinHandle() { join(); }

  // Waits for the work to end; at most once.
  void join();

  struct Done;

 private:
  friend class Threads;
  explicit JoinHandle(std::shared_ptr<Done> done) : done_(std::move(done)) {}
  std::shared_ptr<Done> done_;
};

class Threads {
 public:
  explicit Threads(ThreadTuning tuning = {}, ThreadStart start = start_system_thread);
  // Lets the queued work run, then waits for every thread to end; all
  // dedicated work must have been joined.
  ~Threads();
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  // The process's facility, kept until the process ends: the one that
  // start_process made, else one with the default settings made on first use.
  static Threads& process();
  // Makes the process's facility with the program's settings. Called once, at
  // the start of main, before anything uses process(); throws
  // std::logic_error when that facility exists already.
  static Threads& start_process(ThreadTuning tuning);

  const ThreadTuning& tuning() const { return tuning_; }

  // ---- queued work ----

  // Queues the work for a thread of the pool; see the top of this file.
  void post(std::move_only_function<void()> work);
  // Threads of the pool now.
  std::size_t pool_threads();
  // Waits until the pool has at most `count` threads.
  void wait_pool_threads_at_most(std::size_t count);

  // ---- dedicated threads ----

  // Runs `work` on an idle spare thread, or on a new one when none is idle;
  // the thread takes the role's name. Throws std::system_error when the cap
  // of dedicated threads is reached or the system gives no thread.
  JoinHandle start(std::string_view role, std::function<void()> work);
  // The same for work that nobody joins (it ends by itself, or never).
  void start_detached(std::string_view role, std::function<void()> work);
  // Dedicated threads now, and how many of them are idle spare ones.
  std::size_t dedicated_threads();
  std::size_t spare_threads();
  // Waits until at most `count` dedicated threads are left.
  void wait_dedicated_threads_at_most(std::size_t count);

 private:
  struct Spare;
  void run_pool();
  void hand_over(std::string role, std::function<void()> work, std::shared_ptr<JoinHandle::Done> done);
  void run_spare(std::unique_ptr<Spare> spare);

  const ThreadTuning tuning_;
  const ThreadStart start_thread_;

  std::mutex pool_mutex_;
  std::condition_variable work_ready_;
  std::condition_variable pool_thread_ended_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t pool_threads_ = 0;
  std::size_t pool_idle_ = 0;
  bool stopping_ = false;

  std::mutex dedicated_mutex_;
  std::condition_variable dedicated_thread_ended_;
  std::vector<Spare*> spares_;  // idle, waiting for work
  std::size_t dedicated_threads_ = 0;
  std::size_t dedicated_running_ = 0;
  bool dedicated_stopping_ = false;
};

// Items handed in order to `work` on a dedicated thread of its own: one stage
// of a pipeline (a writer, a hasher, a reader ahead), fed by its owner, who
// may wait until few items are left. Destroying the queue waits for the item
// in work and leaves the items not yet taken untouched.
template <class T>
class StageQueue {
 public:
  StageQueue(Threads& threads, std::string_view role, std::function<void(T&)> work)
      : work_(std::move(work)), thread_(threads.start(role, [this] { run(); })) {}
  ~StageQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  StageQueue(const StageQueue&) = delete;
  StageQueue& operator=(const StageQueue&) = delete;

  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(item));
    }
    changed_.notify_all();
  }
  // Items waiting or in work.
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return queue_.size() + (busy_ ? 1 : 0);
  }
  // Blocks until fewer than `count` items wait or are in work.
  void wait_below(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() + (busy_ ? 1 : 0) < count; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      T item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      work_(item);
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::function<void(T&)> work_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  JoinHandle thread_;  // last: started once everything it uses is there
};

}  // namespace parlaneo::common
