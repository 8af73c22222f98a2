// The blocking pool and run_blocking: results and exceptions reach the
// awaiting task, work that blocks for good never keeps other work from
// running, and idle threads end; and the few allocator arenas that the
// process's threads share.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/runtime.h"

namespace parlaneo::desktop {
namespace {

using namespace std::chrono_literals;

// A time no step here needs: a wait that reaches it means a hang.
constexpr auto kHang = 60s;

TEST(RunBlockingTest, HandsBackResultsAndExceptions) {
  EXPECT_EQ(block_on(run_blocking([] { return std::string(100, 'x'); })), std::string(100, 'x'));
  auto moved_only = block_on(run_blocking([] { return std::make_unique<int>(7); }));
  EXPECT_EQ(*moved_only, 7);
  int ran = 0;
  block_on(run_blocking([&ran] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_THROW(block_on(run_blocking([]() -> int { throw std::runtime_error("boom"); })),
               std::runtime_error);
  EXPECT_THROW(block_on(run_blocking([] { throw std::runtime_error("boom"); })),
               std::runtime_error);
}

// Counts the pieces of work that have started.
class Started {
 public:
  void one() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHang, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// Work that never ends by itself (a read from a stuck file system) may take
// many threads; what comes after it still runs at once.
TEST(RunBlockingTest, StuckWorkNeverKeepsOtherWorkWaiting) {
  const std::size_t stuck = 4 * std::max(4u, std::thread::hardware_concurrency());
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto started = std::make_shared<Started>();
  std::vector<std::future<void>> held;
  for (std::size_t i = 0; i < stuck; ++i) {
    held.push_back(asio::co_spawn(
        Runtime::get().workers(),
        [](std::shared_future<void> wait, std::shared_ptr<Started> started) -> awaitable<void> {
          co_await run_blocking([&wait, &started] {
            started->one();
            wait.wait();
          });
        }(released, started),
        asio::use_future));
  }
  // Every stuck piece of work runs at the same time, each on a thread.
  const bool all_started = started->wait_for(stuck);
  std::future<int> after;
  bool ran = false;
  if (all_started) {
    after = asio::co_spawn(Runtime::get().workers(), run_blocking([] { return 42; }),
                           asio::use_future);
    ran = after.wait_for(kHang) == std::future_status::ready;
  }
  release->set_value();
  for (auto& h : held) h.wait();
  ASSERT_TRUE(all_started) << "stuck work waited behind other stuck work";
  ASSERT_TRUE(ran) << "work waited behind stuck work";
  EXPECT_EQ(after.get(), 42);
}

TEST(BlockingPoolTest, GrowsUpToItsLimitAndQueuesTheRest) {
  BlockingPool pool(2, 1h);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch two_running(2);
  std::promise<void> third_ran;
  pool.post([&] { two_running.count_down(); released.wait(); });
  pool.post([&] { two_running.count_down(); released.wait(); });
  pool.post([&] { third_ran.set_value(); });
  two_running.wait();
  EXPECT_EQ(pool.threads(), 2u);
  auto third = third_ran.get_future();
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout) << "a third thread beyond the limit";
  release.set_value();
  EXPECT_EQ(third.wait_for(kHang), std::future_status::ready);
  // Threads stay while they have something to wait for (an hour here).
  EXPECT_EQ(pool.threads(), 2u);
}

TEST(BlockingPoolTest, IdleThreadsEndAndNewWorkStartsThemAgain) {
  BlockingPool pool(8, 1ms);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::latch done(3);
    for (int i = 0; i < 3; ++i) pool.post([&done] { done.count_down(); });
    done.wait();
    auto idle = std::async(std::launch::async, [&pool] { pool.wait_threads_at_most(0); });
    ASSERT_EQ(idle.wait_for(kHang), std::future_status::ready) << "idle threads stayed";
    EXPECT_EQ(pool.threads(), 0u);
  }
}

TEST(BlockingPoolTest, EndingThePoolRunsWhatWasQueued) {
  int ran = 0;
  {
    BlockingPool pool(1, 1h);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pool.post([released] { released.wait(); });
    for (int i = 0; i < 5; ++i) pool.post([&ran] { ++ran; });
    release.set_value();
  }
  EXPECT_EQ(ran, 5);
}

// Starts threads as told: `fail` says, for each start in turn, whether it
// throws as the system does when it gives no thread.
class FlakyStarts {
 public:
  explicit FlakyStarts(std::vector<bool> fail) : fail_(std::move(fail)) {}
  BlockingPool::ThreadStart starter() {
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

// Work is never stranded in the queue when no thread can be started: with no
// thread left to take it, it runs on the caller; with a thread running, it
// waits for that thread.
TEST(BlockingPoolTest, WorkForWhichNoThreadStartsIsNeverStranded) {
  {
    SCOPED_TRACE("no thread at all: run on the caller, in order");
    FlakyStarts starts({true, true});
    BlockingPool pool(4, 1h, starts.starter());
    std::vector<int> order;
    std::vector<std::thread::id> ran_on;
    for (int i = 0; i < 2; ++i) {
      pool.post([&order, &ran_on, i] {
        order.push_back(i);
        ran_on.push_back(std::this_thread::get_id());
      });
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1})) << "queued work waits for a thread that never comes";
    for (auto id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(pool.threads(), 0u);
  }
  {
    SCOPED_TRACE("a thread is busy: the work waits for it");
    FlakyStarts starts({false, true});
    BlockingPool pool(4, 1h, starts.starter());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch busy(1);
    pool.post([&busy, released] {
      busy.count_down();
      released.wait();
    });
    busy.wait();
    std::promise<std::thread::id> second;
    pool.post([&second] { second.set_value(std::this_thread::get_id()); });
    auto ran = second.get_future();
    EXPECT_EQ(ran.wait_for(0s), std::future_status::timeout) << "ran on the caller";
    release.set_value();
    ASSERT_EQ(ran.wait_for(kHang), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());
  }
}

// The arenas of the allocator, as malloc_info lists them.
std::size_t malloc_arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  std::size_t arenas = 0;
  for (auto at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1))
    ++arenas;
  return arenas;
}

// Many threads that allocate at the same time share a few arenas: memory freed
// into an arena stays there, so each further arena would keep its own peak.
TEST(RuntimeTest, ThreadsShareAFewAllocatorArenas) {
  if (std::getenv("MALLOC_ARENA_MAX")) GTEST_SKIP() << "the environment sets the arenas";
  constexpr int kThreads = 24;
  std::latch allocated(kThreads);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&allocated, released] {
      auto block = std::make_unique<char[]>(64 * 1024);
      block[0] = 1;
      allocated.count_down();
      released.wait();
    });
  }
  allocated.wait();
  const std::size_t arenas = malloc_arenas();
  release.set_value();
  EXPECT_GE(arenas, 1u);
  EXPECT_LE(arenas, static_cast<std::size_t>(kMallocArenas));
}

}  // namespace
}  // namespace parlaneo::desktop
