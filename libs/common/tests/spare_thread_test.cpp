/*
 * Checks that `SpareThread` runs work off the calling thread, reuses one thread for work done in
 * turn and gives overlapping work separate threads.
 */
#include "parlaneo/common/spare_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace parlaneo::common {
namespace {

TEST(SpareThread, JoinWaitsForTheWorkAndWorkStartedLaterReusesTheThread) {
  std::vector<std::thread::id> ran_on;
  for (int i = 0; i < 5; ++i) {
    bool finished = false;
    SpareThread thread([&] {
      ran_on.push_back(std::this_thread::get_id());
      finished = true;
    });
    // `finished` and `ran_on` have no lock of their own; the join orders the work's writes before
    // the reads here.
    thread.join();
    EXPECT_TRUE(finished);
  }
  ASSERT_EQ(ran_on.size(), 5u);
  for (const auto& id : ran_on) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, ran_on.front()) << "an idle spare thread takes the next work";
  }
}

TEST(SpareThread, WorkRunningAtTheSameTimeGetsThreadsOfItsOwn) {
  // Each work waits until all have started: on a shared thread they never would.
  constexpr int kWorks = 4;
  std::mutex mutex;
  std::condition_variable all_in;
  int started = 0;
  std::vector<std::thread::id> ids(kWorks);
  {
    std::vector<std::unique_ptr<SpareThread>> threads;
    for (int i = 0; i < kWorks; ++i) {
      threads.push_back(std::make_unique<SpareThread>([&, i] {
        std::unique_lock lock(mutex);
        ids[i] = std::this_thread::get_id();
        ++started;
        all_in.notify_all();
        // Waiting releases `mutex`, so the next work can enter and count itself. The fourth makes
        // `started` 4 and wakes the rest; with a shared thread the count would stay short and the
        // test would hang.
        all_in.wait(lock, [&] { return started == kWorks; });
      }));
    }
  }  // each destructor waits for its work
  EXPECT_EQ(started, kWorks);
  for (int i = 0; i < kWorks; ++i)
    for (int j = i + 1; j < kWorks; ++j) EXPECT_NE(ids[i], ids[j]);
}

}  // namespace
}  // namespace parlaneo::common
