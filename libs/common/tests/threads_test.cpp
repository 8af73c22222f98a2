// The thread facility: queued work grows its pool up to the cap, lets idle
// threads go and never strands work; dedicated threads are reused, kept idle
// up to their own cap and keep-alive, and refused beyond their cap; every
// thread is named after its role and has an alternate signal stack; the
// process's facility takes the program's settings; a stage queue hands items
// over in order.
#include "parlaneo/common/threads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "parlaneo/platform/testing.h"

namespace parlaneo::common {
namespace {

using namespace std::chrono_literals;

// A time no step here needs: a wait that reaches it means a hang.
constexpr auto kHang = 60s;

ThreadTuning tuning(std::size_t pool_threads, std::chrono::milliseconds keep_alive) {
  ThreadTuning t;
  t.pool_threads = pool_threads;
  t.pool_keep_alive = keep_alive;
  return t;
}

// Starts threads as told: `fail` says, for each start in turn, whether it
// throws as the system does when it gives no thread.
class FlakyStarts {
 public:
  explicit FlakyStarts(std::vector<bool> fail) : fail_(std::move(fail)) {}
  ThreadStart starter() {
    return [this](std::function<void()> body) {
      std::size_t n;
      {
        std::lock_guard lock(mutex_);
        n = count_++;
      }
      if (n >= fail_.size() || fail_[n])
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::thread(std::move(body)).detach();
    };
  }

 private:
  std::mutex mutex_;
  std::vector<bool> fail_;
  std::size_t count_ = 0;
};

// Waits, with a generous deadline, until `done` holds.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- queued work ----

TEST(QueuedWork, GrowsUpToItsCapAndQueuesTheRest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch two_running(2);
  std::promise<void> third_ran;
  // Made after what its work uses, so that its threads have ended before that goes.
  Threads threads(tuning(2, 1h));
  threads.post([&] { two_running.count_down(); released.wait(); });
  threads.post([&] { two_running.count_down(); released.wait(); });
  threads.post([&] { third_ran.set_value(); });
  two_running.wait();
  EXPECT_EQ(threads.pool_threads(), 2u);
  auto third = third_ran.get_future();
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout) << "a third thread beyond the cap";
  release.set_value();
  EXPECT_EQ(third.wait_for(kHang), std::future_status::ready);
  // Threads stay while they have something to wait for (an hour here).
  EXPECT_EQ(threads.pool_threads(), 2u);
}

TEST(QueuedWork, IdleThreadsEndAndNewWorkStartsThemAgain) {
  Threads threads(tuning(8, 1ms));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::latch done(3);
    for (int i = 0; i < 3; ++i) threads.post([&done] { done.count_down(); });
    done.wait();
    auto idle = std::async(std::launch::async, [&threads] { threads.wait_pool_threads_at_most(0); });
    ASSERT_EQ(idle.wait_for(kHang), std::future_status::ready) << "idle threads stayed";
    EXPECT_EQ(threads.pool_threads(), 0u);
  }
}

TEST(QueuedWork, EndingTheFacilityRunsWhatWasQueued) {
  int ran = 0;
  {
    Threads threads(tuning(1, 1h));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    threads.post([released] { released.wait(); });
    for (int i = 0; i < 5; ++i) threads.post([&ran] { ++ran; });
    release.set_value();
  }
  EXPECT_EQ(ran, 5);
}

// Work is never stranded in the queue when no thread can be started: with no
// thread left to take it, it runs on the caller; with a thread running, it
// waits for that thread.
TEST(QueuedWork, WorkForWhichNoThreadStartsIsNeverStranded) {
  {
    SCOPED_TRACE("no thread at all: run on the caller, in order");
    FlakyStarts starts({true, true});
    Threads threads(tuning(4, 1h), starts.starter());
    std::vector<int> order;
    std::vector<std::thread::id> ran_on;
    for (int i = 0; i < 2; ++i) {
      threads.post([&order, &ran_on, i] {
        order.push_back(i);
        ran_on.push_back(std::this_thread::get_id());
      });
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1})) << "queued work waits for a thread that never comes";
    for (auto id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(threads.pool_threads(), 0u);
  }
  {
    SCOPED_TRACE("a thread is busy: the work waits for it");
    FlakyStarts starts({false, true});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch busy(1);
    std::promise<std::thread::id> second;
    // Made after what its work uses, so that its threads have ended before that goes.
    Threads threads(tuning(4, 1h), starts.starter());
    threads.post([&busy, released] {
      busy.count_down();
      released.wait();
    });
    busy.wait();
    threads.post([&second] { second.set_value(std::this_thread::get_id()); });
    auto ran = second.get_future();
    EXPECT_EQ(ran.wait_for(0s), std::future_status::timeout) << "ran on the caller";
    release.set_value();
    ASSERT_EQ(ran.wait_for(kHang), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());
  }
}

// ---- dedicated threads ----

TEST(DedicatedThreads, JoinWaitsForTheWorkAndWorkStartedLaterReusesTheThread) {
  Threads threads;
  std::vector<std::thread::id> ran_on;
  for (int i = 0; i < 5; ++i) {
    bool finished = false;
    JoinHandle handle = threads.start("test", [&] {
      ran_on.push_back(std::this_thread::get_id());
      finished = true;
    });
    handle.join();
    EXPECT_TRUE(finished);
  }
  ASSERT_EQ(ran_on.size(), 5u);
  for (const auto& id : ran_on) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, ran_on.front()) << "an idle spare thread takes the next work";
  }
  EXPECT_EQ(threads.dedicated_threads(), 1u);
}

// Starts `count` pieces of work that each wait until all have started (on a
// shared thread they never would) and then for `release`.
std::vector<JoinHandle> start_together(Threads& threads, std::size_t count,
                                       std::shared_future<void> release,
                                       std::vector<std::thread::id>* ids = nullptr) {
  auto all_in = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(count));
  auto mutex = std::make_shared<std::mutex>();
  std::vector<JoinHandle> handles;
  for (std::size_t i = 0; i < count; ++i) {
    handles.push_back(threads.start("test", [all_in, mutex, release, ids, i] {
      if (ids) {
        std::lock_guard lock(*mutex);
        (*ids)[i] = std::this_thread::get_id();
      }
      all_in->arrive_and_wait();
      release.wait();
    }));
  }
  return handles;
}

TEST(DedicatedThreads, WorkRunningAtTheSameTimeGetsThreadsOfItsOwn) {
  Threads threads;
  constexpr std::size_t kWorks = 4;
  std::promise<void> release;
  std::vector<std::thread::id> ids(kWorks);
  auto handles = start_together(threads, kWorks, release.get_future().share(), &ids);
  release.set_value();
  handles.clear();  // each handle waits for its work
  for (std::size_t i = 0; i < kWorks; ++i)
    for (std::size_t j = i + 1; j < kWorks; ++j) EXPECT_NE(ids[i], ids[j]);
}

// Threads beyond the idle cap end with their work; those kept end after the
// keep-alive without work.
TEST(DedicatedThreads, SpareThreadsAreKeptUpToTheirCapAndEndAfterTheKeepAlive) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keep_alive;
    std::size_t spares_after;  // idle threads left once all work has ended
  };
  const Case cases[] = {
      {"kept an hour: as many as the idle cap", 1h, 2},
      {"kept a millisecond: none", 1ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadTuning t;
    t.spare_threads = 2;
    t.spare_keep_alive = c.keep_alive;
    Threads threads(t);
    std::promise<void> release;
    auto handles = start_together(threads, 5, release.get_future().share());
    EXPECT_EQ(threads.dedicated_threads(), 5u);
    release.set_value();
    handles.clear();
    ASSERT_TRUE(eventually([&] { return threads.dedicated_threads() == c.spares_after; }))
        << threads.dedicated_threads() << " threads left";
    EXPECT_EQ(threads.spare_threads(), c.spares_after);
    // Work started now runs, on a spare thread when there is one.
    int ran = 0;
    threads.start("test", [&ran] { ++ran; }).join();
    EXPECT_EQ(ran, 1);
  }
}

TEST(DedicatedThreads, AStartBeyondTheCapFailsUntilWorkEnds) {
  ThreadTuning t;
  t.dedicated_threads = 2;
  Threads threads(t);
  std::promise<void> release;
  auto handles = start_together(threads, 2, release.get_future().share());
  try {
    threads.start("test", [] {});
    ADD_FAILURE() << "a third dedicated thread beyond the cap";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
  }
  EXPECT_THROW(threads.start_detached("test", [] {}), std::system_error);
  release.set_value();
  handles.front().join();
  int ran = 0;
  threads.start("test", [&ran] { ++ran; }).join();
  EXPECT_EQ(ran, 1);
}

TEST(DedicatedThreads, AThreadThatCannotStartLeavesNothingCounted) {
  FlakyStarts starts({true, false});
  Threads threads(ThreadTuning{}, starts.starter());
  EXPECT_THROW(threads.start("test", [] {}), std::system_error);
  EXPECT_EQ(threads.dedicated_threads(), 0u);
  int ran = 0;
  threads.start("test", [&ran] { ++ran; }).join();
  EXPECT_EQ(ran, 1);
}

// ---- every thread ----

struct SeenOnThread {
  std::string name;
  bool alternate_stack = false;
};

SeenOnThread look_at_this_thread() {
  SeenOnThread seen;
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  seen.name = name;
  stack_t stack{};
  seen.alternate_stack = sigaltstack(nullptr, &stack) == 0 && (stack.ss_flags & SS_DISABLE) == 0;
  return seen;
}

TEST(EveryThread, IsNamedAfterItsRoleAndHasAnAlternateSignalStack) {
  Threads threads;
  std::promise<SeenOnThread> queued;
  threads.post([&queued] { queued.set_value(look_at_this_thread()); });
  SeenOnThread dedicated[2];
  // The second role runs on the same (spare) thread, renamed.
  threads.start("lan-write", [&] { dedicated[0] = look_at_this_thread(); }).join();
  threads.start("a-very-long-role-name", [&] { dedicated[1] = look_at_this_thread(); }).join();
  const SeenOnThread pool = queued.get_future().get();
  EXPECT_EQ(pool.name, "ts-pool");
  EXPECT_TRUE(pool.alternate_stack);
  EXPECT_EQ(dedicated[0].name, "ts-lan-write");
  EXPECT_EQ(dedicated[1].name, "ts-a-very-long-") << "cut to the 15 bytes a name holds";
  for (const auto& seen : dedicated) EXPECT_TRUE(seen.alternate_stack) << seen.name;
}

// ---- the process's facility ----

// Set only in the child that starts the process's facility.
constexpr char kProcessChildMarker[] = "PARLANEO_TEST_PROCESS_THREADS";

TEST(ProcessThreads, RunWithTheSettingsTheProgramStartsThemWith) {
  platform::testing::TempDir tmp;
  const int output =
      ::open((tmp.path() / "child.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // A process of its own: this one's facility may have been made already.
  const pid_t child =
      platform::testing::spawn_disabled_test("ProcessThreadsChild.DISABLED_StartedWithSettings",
                                             {std::string(kProcessChildMarker) + "=1"}, output);
  ::close(output);
  ASSERT_GT(child, 0);
  EXPECT_EQ(platform::testing::wait_exit(child), 0)
      << platform::testing::read_text(tmp.path() / "child.log");
}

// Runs only in the child started above.
TEST(ProcessThreadsChild, DISABLED_StartedWithSettings) {
  ASSERT_NE(std::getenv(kProcessChildMarker), nullptr);
  ThreadTuning settings = tuning(3, 1234ms);
  settings.dedicated_threads = 5;
  Threads& started = Threads::start_process(settings);
  EXPECT_EQ(&Threads::process(), &started);
  EXPECT_EQ(started.tuning().pool_threads, 3u);
  EXPECT_EQ(started.tuning().pool_keep_alive, 1234ms);
  EXPECT_EQ(started.tuning().dedicated_threads, 5u);
  // Too late once it exists.
  EXPECT_THROW(Threads::start_process(ThreadTuning{}), std::logic_error);
  EXPECT_EQ(Threads::process().tuning().pool_threads, 3u);
}

// ---- stage queues ----

TEST(StageQueue, HandsItemsOverInOrderOnAThreadOfItsOwn) {
  Threads threads;
  std::vector<int> seen;
  std::thread::id ran_on;
  {
    StageQueue<int> stage(threads, "test", [&](int& item) {
      seen.push_back(item);
      ran_on = std::this_thread::get_id();
    });
    for (int i = 0; i < 100; ++i) stage.push(i);
    stage.wait_below(1);
    EXPECT_EQ(stage.pending(), 0u);
  }
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// The owner waits until fewer items than a count are left, the one in work
// included.
TEST(StageQueue, WaitsUntilFewerItemsThanACountAreLeft) {
  Threads threads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch first_taken(1);
  std::vector<int> seen;
  {
    StageQueue<int> stage(threads, "test", [&](int& item) {
      seen.push_back(item);
      if (item == 0) {
        first_taken.count_down();
        released.wait();
      }
    });
    for (int i = 0; i < 3; ++i) stage.push(i);
    first_taken.wait();
    EXPECT_EQ(stage.pending(), 3u) << "the item in work counts";
    auto below = std::async(std::launch::async, [&stage] { stage.wait_below(3); });
    EXPECT_EQ(below.wait_for(0s), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(below.wait_for(kHang), std::future_status::ready);
  }
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int>(i));
}

}  // namespace
}  // namespace parlaneo::common
