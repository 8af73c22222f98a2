// What the fake-cloud program prints on its terminal, where a person trying
// the client reads the e-mail codes: request targets as a person reads them,
// and repeated lines (the login screen's QR poll, the notification channel's
// ping) folded so that they do not scroll everything else away.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlaneo::fake_cloud {

// The request target as the terminal shows it: the path and the parameters'
// names as sent, the values of secret query parameters as sent and cut to
// their first 6 characters and "…", and the other values percent-decoded (a
// search shows its words). What would be ambiguous or unsafe on a terminal
// stays percent-encoded in them: "%", "&", "=", "+", control characters and
// bytes that are not UTF-8.
std::string loggable_target(std::string_view target);

// Folds runs of a repeated line. A run's line is printed when it first
// comes; while the run goes on, its repeats are only counted, and the count
// is printed when another line comes, once the line has not come again for a
// quiet while (idle(), which a timer calls at next_report()), and at most once
// a minute while the run goes on. A run goes on while its line comes again within a minute and no
// other line comes in between, except the lines of runs that have repeated:
// two polls of different periods, interleaved, fold each on its own, and a
// poll goes on folded across other lines; a line that came once and then
// another line is printed again when it next comes.
class LineFolder {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // How often a running fold prints its count, and how long a run waits for
  // its line to come again.
  static constexpr std::chrono::seconds kReportEvery{60};
  static constexpr std::chrono::seconds kRunGap{60};
  // How long a run's line stays away before its count is printed.
  static constexpr std::chrono::milliseconds kQuiet{3000};

  explicit LineFolder(std::chrono::milliseconds quiet = kQuiet) : quiet_(quiet) {}

  // The lines to print now for `line`, which came at `now`, in order. A line
  // that is not `foldable` (an error) is printed even when it repeats; it
  // ends the runs as any other line does.
  std::vector<std::string> take(std::string_view line, TimePoint now, bool foldable = true);

  // The counts to print at `now`: those of the runs whose line has not come
  // for the quiet while since it was last counted. The runs go on.
  std::vector<std::string> idle(TimePoint now);
  // When idle() next has a count to print; nothing while no count waits.
  std::optional<TimePoint> next_report() const;

  // "LINE (N more times)": the count of a run's repeats not printed yet.
  static std::string count_line(std::string_view line, std::size_t repeats);

 private:
  struct Run {
    std::string line;
    TimePoint last_seen;
    TimePoint last_report;  // when the line or its count was last printed
    std::size_t unreported = 0;
    bool repeated = false;
  };
  static void report(Run& run, TimePoint now, std::vector<std::string>& out);

  std::chrono::milliseconds quiet_;
  std::vector<Run> runs_;  // in the order they began
};

}  // namespace parlaneo::fake_cloud
