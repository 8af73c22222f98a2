// run_blocking: results and exceptions reach the awaiting task, and work that
// blocks for good never keeps other work from running; and the few allocator
// arenas that the process's threads share. The thread facility itself is
// tested in libs/common.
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
