/*
 * Checks when RestartPolicy allows a reload after the page's process ends and when it gives up.
 * The tests inject a clock they set by hand, so minutes pass without waiting. Ends inside a
 * sliding window count towards a limit, and the end that reaches it is refused for good.
 */
#include "restart_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace parlaneo::shell {
namespace {

using namespace std::chrono_literals;
using Clock = RestartPolicy::Clock;

struct PolicyCase {
  const char* name;
  std::vector<Clock::duration> ends;  // since the start, in order
  std::vector<bool> reloads;          // the answer to each end
};

TEST(RestartPolicy, StopsAtTheThirdEndWithinAMinute) {
  // An end exactly as old as the window no longer counts: 59999ms after the first is refused, 60s
  // is not. After the quiet minute, the ends at 80s, 90s and 100s make three.
  const PolicyCase cases[] = {
      {"one end", {0s}, {true}},
      {"two ends at once", {0s, 0s}, {true, true}},
      {"three at once", {0s, 0s, 0s}, {true, true, false}},
      {"three within a minute", {0s, 30s, 59999ms}, {true, true, false}},
      // The first has left the minute when the third comes.
      {"three over exactly a minute", {0s, 30s, 60s}, {true, true, true}},
      {"three spread wide", {0s, 45s, 90s, 135s, 180s}, {true, true, true, true, true}},
      {"a quiet minute, then three", {0s, 10s, 80s, 90s, 100s}, {true, true, true, true, false}},
      {"the second and third of a burst after an old one", {0s, 61s, 62s, 63s},
       {true, true, true, false}},
      // Once given up, the page stays down whatever follows.
      {"given up for good", {0s, 1s, 2s, 10min, 20min}, {true, true, false, false, false}},
  };
  for (const auto& c : cases) {
    Clock::time_point now{};
    // The clock reads now by reference, so each assignment below moves the policy's time.
    RestartPolicy policy([&now] { return now; });
    std::vector<bool> answers;
    for (Clock::duration at : c.ends) {
      now = Clock::time_point{} + at;
      answers.push_back(policy.reload_after_end());
    }
    EXPECT_EQ(answers, c.reloads) << c.name;
    // The last answer is enough to compare with, since no reload follows a refusal.
    EXPECT_EQ(policy.given_up(), !c.reloads.back()) << c.name;
  }
}

TEST(RestartPolicy, TakesItsLimitAndWindow) {
  Clock::time_point now{};
  // With a limit of 2 in 10s, the end at 10s finds the first expired; the one at 19s finds it only
  // 9s old.
  RestartPolicy policy([&now] { return now; }, 2, 10s);
  EXPECT_TRUE(policy.reload_after_end());
  now += 10s;
  EXPECT_TRUE(policy.reload_after_end());
  now += 9s;
  EXPECT_FALSE(policy.reload_after_end());
}

}  // namespace
}  // namespace parlaneo::shell
