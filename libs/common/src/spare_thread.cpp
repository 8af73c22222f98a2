/*
 * Runs work on detached threads that are reused. A SpareThread hands its work to an idle thread or
 * starts a new one, and join() waits for a shared Done flag instead of the thread itself. A thread
 * that finishes lists itself as idle, sets the flag and sleeps until it gets more work or its idle
 * time runs out.
 */
#include "parlaneo/common/spare_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "parlaneo/platform/platform.h"

namespace parlaneo::common {

// Shared by the SpareThread and the worker, so it lives until both have let go.
struct SpareThread::Done {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

namespace {

constexpr auto kIdleLife = std::chrono::seconds(60);
constexpr std::size_t kMostIdle = 32;

// One spare thread: its next work is handed over through `work`.
struct Worker {
  std::condition_variable wake;
  std::function<void()> work;
  std::shared_ptr<SpareThread::Done> done;
};

class Spares {
 public:
  static Spares& get() {
    static Spares* spares = new Spares();  // lives until the process ends
    return *spares;
  }

  void start(std::function<void()> work, std::shared_ptr<SpareThread::Done> done) {
    std::unique_lock lock(mutex_);
    if (!idle_.empty()) {
      Worker* worker = idle_.back();
      idle_.pop_back();
      worker->work = std::move(work);
      worker->done = std::move(done);
      // Done under the lock, so the worker cannot time out and free itself between leaving the
      // list and getting its work.
      worker->wake.notify_one();
      return;
    }
    lock.unlock();
    auto worker = std::make_unique<Worker>();
    worker->work = std::move(work);
    worker->done = std::move(done);
    std::thread([this, w = std::move(worker)] {
      const platform::AlternateSignalStack signal_stack;  // its overflow is traced too
      run(*w);
    }).detach();
  }

 private:
  void run(Worker& worker) {
    for (;;) {
      worker.work();
      // Frees what the work captured before join() can return, and leaves `work` empty, which the
      // wait below tests.
      worker.work = nullptr;
      const auto done = std::move(worker.done);
      // Back among the idle ones before the work counts as ended, so that work
      // started after it ended finds this thread.
      std::unique_lock lock(mutex_);
      const bool stays = idle_.size() < kMostIdle;
      if (stays) idle_.push_back(&worker);
      {
        std::lock_guard done_lock(done->mutex);
        done->done = true;
      }
      done->changed.notify_all();
      if (!stays) return;
      // The lock has been held since the worker was listed, so no hand-over can slip in before the
      // wait.
      const bool handed =
          worker.wake.wait_for(lock, kIdleLife, [&] { return worker.work != nullptr; });
      if (!handed) {
        // The pointer must leave the list before the thread ends and frees the Worker.
        std::erase(idle_, &worker);
        return;
      }
    }
  }

  std::mutex mutex_;
  std::vector<Worker*> idle_;
};

}  // namespace

SpareThread::SpareThread(std::function<void()> work) : done_(std::make_shared<Done>()) {
  Spares::get().start(std::move(work), done_);
}

SpareThread::~SpareThread() { join(); }

void SpareThread::join() {
  // A second join, such as the destructor's after an explicit one, returns at once.
  if (!done_) return;
  std::unique_lock lock(done_->mutex);
  done_->changed.wait(lock, [&] { return done_->done; });
  lock.unlock();
  done_.reset();
}

}  // namespace parlaneo::common
