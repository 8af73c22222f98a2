/*
 * Feeds hand-made timelines of byte counts to due() and checks which calls it answers with true.
 * Each timeline gets a fresh pace object, because an answer depends on the report last passed on.
 * Times are offsets from one starting instant, so nothing sleeps and the results do not hang on
 * the machine's speed.
 */
#include "progress_pace.h"

#include <gtest/gtest.h>

#include <vector>

namespace parlaneo::lan::detail {
namespace {

using std::chrono::milliseconds;

// Reports of one transfer in order, each with its time since the first: which are passed
// on.
TEST(ProgressPace, PassesTheFirstAndLastAndBetweenThemEachMiBOrQuarterSecondNotTooSoon) {
  constexpr std::uint64_t kMiB = ProgressPace::kBytes;
  // Well above the counts in the middle of a timeline, so those are judged by bytes and time, not
  // passed as the last report.
  constexpr std::uint64_t kTotal = 10 * kMiB;
  // The timelines have these limits written into them as bare milliseconds, so changing one stops
  // the build here.
  static_assert(ProgressPace::kLeast == milliseconds(50) &&
                ProgressPace::kMost == milliseconds(250));
  struct Report {
    std::uint64_t done;
    milliseconds at;
    bool passed;
  };
  const struct {
    const char* what;
    std::vector<Report> reports;
  } cases[] = {
      {"the first, even of nothing done, and the last at once after it",
       {{0, milliseconds(0), true}, {kTotal, milliseconds(0), true}}},
      {"a MiB more, too soon; then late enough",
       {{61'440, milliseconds(0), true},
        {61'440 + kMiB, milliseconds(10), false},
        {61'440 + kMiB, milliseconds(50), true}}},
      {"a MiB more before the quarter second; less, not until it has passed",
       {{61'440, milliseconds(0), true},
        {61'440 + kMiB - 1, milliseconds(249), false},
        {61'440 + kMiB, milliseconds(249), true},
        {61'440 + kMiB + 1, milliseconds(498), false},
        {61'440 + kMiB + 1, milliseconds(499), true}}},
      {"a slow link: a few KB at a time, passed on every quarter second",
       {{10'000, milliseconds(0), true},
        {20'000, milliseconds(100), false},
        {30'000, milliseconds(200), false},
        {40'000, milliseconds(300), true},
        {50'000, milliseconds(400), false},
        {60'000, milliseconds(500), false},
        {70'000, milliseconds(600), true}}},
      {"a stalled transfer: the same count again is not passed on, however late",
       {{61'440, milliseconds(0), true},
        {61'440, milliseconds(1000), false},
        {61'441, milliseconds(1000), true}}},
      {"bytes and time count from the last report passed on, not the last seen",
       {{0, milliseconds(0), true},
        {kMiB, milliseconds(60), true},
        {2 * kMiB - 1, milliseconds(200), false},
        {2 * kMiB, milliseconds(100), false},
        {2 * kMiB, milliseconds(110), true},
        {kTotal, milliseconds(111), true}}},
  };
  const auto start = ProgressPace::Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgressPace pace;
    for (const Report& r : c.reports) {
      // In the last case kMiB passes at 60 ms: 2 * kMiB at 100 ms is 40 ms later and refused, at
      // 110 ms exactly 50 and passed. A refused report leaves no trace, so that timeline may step
      // back from 200 to 100 ms.
      EXPECT_EQ(pace.due(r.done, kTotal, start + r.at), r.passed)
          << r.done << " bytes at " << r.at.count() << " ms";
    }
  }
}

}  // namespace
}  // namespace parlaneo::lan::detail
