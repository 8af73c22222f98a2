// The fake-cloud program's terminal lines: request targets as shown, and the
// folding of repeated lines.
#include "terminal_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlaneo::fake_cloud {
namespace {

// The path and the parameter names are shown as sent, while values are decoded where the result
// stays readable and unambiguous. Values of secret parameters are not decoded, just cut after 6
// characters.
TEST(LoggableTarget, DecodesTheQueryAndCutsSecrets) {
  struct Case {
    const char* what;
    std::string target;
    std::string shown;
  };
  // Secrets are counted as sent: in `%61%62%63` the first six characters are `%61%62`, so the cut
  // falls after two escapes. Their names are recognised decoded and in either case: `%54oken`
  // reads as `Token` and is cut, though it is shown encoded. In `%E6%8A%41` the first two bytes
  // begin a character that never ends, so they stay encoded while `%41` becomes A.
  const Case cases[] = {
      {"no query", "/api/v1/files/a%2Fb/thumb", "/api/v1/files/a%2Fb/thumb"},
      {"a search in letters", "/api/v1/cloud?q=%62%69%67%20%66%69%6C%65",
       "/api/v1/cloud?q=big file"},
      {"a search in Chinese, beside a folder", "/api/v1/cloud?folder_id=f1&q=%E6%8A%A5%E5%91%8A",
       "/api/v1/cloud?folder_id=f1&q=报告"},
      {"what would read as another parameter stays encoded", "/api/v1/cloud?q=a%26b%3Dc%25d%2Be",
       "/api/v1/cloud?q=a%26b%3Dc%25d%2Be"},
      {"control characters stay encoded", "/api/v1/cloud?q=%1B%5B31m%7F%C2%9B%0A",
       "/api/v1/cloud?q=%1B[31m%7F%C2%9B%0A"},
      {"bytes outside UTF-8 stay encoded", "/api/v1/cloud?q=%FF%E6%8A%41",
       "/api/v1/cloud?q=%FF%E6%8AA"},
      {"a malformed escape is shown, its % encoded", "/api/v1/cloud?q=100%",
       "/api/v1/cloud?q=100%25"},
      {"names are shown as sent", "/api/v1/cloud?%71=%78", "/api/v1/cloud?%71=x"},
      {"a parameter without a value", "/api/v1/cloud?flag&q=x", "/api/v1/cloud?flag&q=x"},
      {"a token is cut to 6 characters", "/ws?token=abcdefghijkl", "/ws?token=abcdef…"},
      {"a short secret stays whole", "/ws?token=abcdef", "/ws?token=abcdef"},
      {"a QR sign-in's id is a secret", "/api/v1/auth/qr/wait?qr_id=0123456789abcdef",
       "/api/v1/auth/qr/wait?qr_id=012345…"},
      {"a secret is cut as sent, not decoded", "/x?token=%61%62%63%64%65%66%67",
       "/x?token=%61%62…"},
      {"a secret of Chinese characters is cut by characters, not bytes", "/x?code=一二三四五六七",
       "/x?code=一二三四五六…"},
      {"an encoded secret name", "/x?%54oken=abcdefgh&Api-Key=12345678&q=%61",
       "/x?%54oken=abcdef…&Api-Key=123456…&q=a"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_target(c.target), c.shown) << c.what;
}

using Lines = std::vector<std::string>;

// One line that comes, `seconds` after the start, and what is printed then.
struct Step {
  // Counted from the start of the case, not from the step before.
  int seconds;
  std::string line;
  // Can hold two lines: the count of another run that was waiting comes ahead of the new line.
  Lines printed;
  // False for errors, which must be printed even when they repeat.
  bool foldable = true;
};

const std::string kPoll = "GET /api/v1/auth/qr/wait?qr_id=abcdef…";
const std::string kPing = R"(ws from me@example.com: {"type":"ping"})";
// Uses the folder's own wording, so the cases below check when a count comes and how high it is;
// `CountLine` checks the text.
std::string more(const std::string& line, std::size_t n) { return LineFolder::count_line(line, n); }

TEST(LineFolder, FoldsRunsOfARepeatedLine) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // In the second case the count is given at 3 s, so the next is due at 63 s: the repeat at 62 s
  // is still silent, and the one at 63 s reports the three at 4, 62 and 63. A repeat that is
  // folded does not bring out another run's count; a line that is printed does. After an error the
  // count comes out, but the poll at 5 s is still folded.
  const Case cases[] = {
      {"a run is printed once, its count when another line comes",
       {{0, kPoll, {kPoll}},
        {2, kPoll, {}},
        {4, kPoll, {}},
        {5, "POST /api/v1/auth/email-code", {more(kPoll, 2), "POST /api/v1/auth/email-code"}},
        {5, "e-mail code for me@example.com: 123456", {"e-mail code for me@example.com: 123456"}}}},
      {"a poll goes on folded after another line; its count comes once a minute",
       {{0, kPoll, {kPoll}},
        {2, kPoll, {}},
        {3,
         "e-mail code for me@example.com: 123456",
         {more(kPoll, 1), "e-mail code for me@example.com: 123456"}},
        {4, kPoll, {}},
        {62, kPoll, {}},
        {63, kPoll, {more(kPoll, 3)}},
        {65, kPoll, {}}}},
      {"two polls of different periods fold each on its own",
       {{0, kPoll, {kPoll}},
        {2, kPoll, {}},
        {3, kPing, {more(kPoll, 1), kPing}},
        {4, kPoll, {}},
        {33, kPing, {}},
        {34, kPoll, {}},
        {63, kPing, {more(kPing, 2)}},
        {64, kPoll, {more(kPoll, 3)}}}},
      {"a line that came once, then another, is printed again",
       {{0, "GET /api/v1/cloud", {"GET /api/v1/cloud"}},
        {1, "GET /api/v1/usage", {"GET /api/v1/usage"}},
        {2, "GET /api/v1/cloud", {"GET /api/v1/cloud"}}}},
      {"a run that stops coming ends with its count, and starts afresh",
       {{0, kPoll, {kPoll}},
        {2, kPoll, {}},
        {100, "GET /api/v1/devices", {more(kPoll, 1), "GET /api/v1/devices"}},
        {101, kPoll, {kPoll}}}},
      {"errors are printed every time and end the runs",
       {{0, kPoll, {kPoll}},
        {2, kPoll, {}},
        {3, "disk full", {more(kPoll, 1), "disk full"}, false},
        {4, "disk full", {"disk full"}, false},
        {5, kPoll, {}}}},
  };
  // Times are handed to the folder, so no test has to wait. The start lies well away from the
  // clock's zero point.
  const auto start = LineFolder::TimePoint{} + std::chrono::hours(1000);
  for (const auto& c : cases) {
    // A new folder for every case, so no run is carried over from the one before.
    LineFolder folder;
    for (const auto& step : c.steps) {
      EXPECT_EQ(folder.take(step.line, start + std::chrono::seconds(step.seconds), step.foldable),
                step.printed)
          << c.what << ", at " << step.seconds << " s: " << step.line;
    }
  }
}

// The timer of the terminal: a run's count is printed once its line has
// stayed away for the quiet while, and the run goes on folded.
TEST(LineFolder, ACountComesOnceTheLineStaysAway) {
  struct Tick {
    int seconds;
    std::string line;  // empty: the timer fires
    Lines printed;
  };
  struct Case {
    const char* what;
    std::vector<Tick> ticks;
  };
  // In the first case the last repeat is at 2 s: at 4 s it is too early, and at 5 s the count of 2
  // comes. At 9 s nothing has been counted since. The repeat at 10 s is still folded and is
  // reported at 13 s. In the last case the repeats at 3 s and 4 s come due separately, at 6 s and
  // 7 s.
  const Case cases[] = {
      {"the count of a run that stopped, 3 s after its last repeat",
       {{0, kPoll, {kPoll}},
        {1, kPoll, {}},
        {2, kPoll, {}},
        {4, "", {}},
        {5, "", {more(kPoll, 2)}},
        {9, "", {}},
        {10, kPoll, {}},
        {13, "", {more(kPoll, 1)}}}},
      {"a line that came once has no count",
       {{0, "GET /api/v1/cloud", {"GET /api/v1/cloud"}}, {5, "", {}}}},
      {"two runs, each on its own time",
       {{0, kPoll, {kPoll}},
        {1, kPoll, {}},
        {2, kPing, {more(kPoll, 1), kPing}},
        {3, kPing, {}},
        {4, kPoll, {}},
        {6, "", {more(kPing, 1)}},
        {7, "", {more(kPoll, 1)}}}},
  };
  const auto start = LineFolder::TimePoint{} + std::chrono::hours(1000);
  for (const auto& c : cases) {
    LineFolder folder;
    for (const auto& tick : c.ticks) {
      const auto now = start + std::chrono::seconds(tick.seconds);
      // An empty line stands for the timer, which calls `idle`; other lines go through `take` and
      // may be folded.
      EXPECT_EQ(tick.line.empty() ? folder.idle(now) : folder.take(tick.line, now), tick.printed)
          << c.what << ", at " << tick.seconds << " s: " << tick.line;
    }
  }
}

TEST(LineFolder, NextReportIsWhenTheFirstWaitingCountIsDue) {
  const auto start = LineFolder::TimePoint{} + std::chrono::hours(1000);
  // A quiet while of half a second in place of the default 3 s.
  LineFolder folder(std::chrono::milliseconds(500));
  folder.take(kPoll, start);
  EXPECT_EQ(folder.next_report(), std::nullopt) << "nothing counted yet";
  folder.take(kPoll, start + std::chrono::seconds(1));
  // Printing this new line also brings out the poll's count from 1 s, so no count is waiting at
  // this point.
  folder.take(kPing, start + std::chrono::seconds(2));
  folder.take(kPing, start + std::chrono::seconds(3));
  folder.take(kPoll, start + std::chrono::seconds(4));
  // The ping was last repeated at 3 s and the poll at 4 s, so their counts are due at 3.5 s and
  // 4.5 s; the earlier one is reported.
  EXPECT_EQ(folder.next_report(), start + std::chrono::milliseconds(3500));
  // Being called exactly at the due time is enough. It takes out the ping's count and leaves the
  // poll's, due at 4.5 s.
  folder.idle(start + std::chrono::milliseconds(3500));
  EXPECT_EQ(folder.next_report(), start + std::chrono::milliseconds(4500));
  folder.idle(start + std::chrono::milliseconds(4500));
  EXPECT_EQ(folder.next_report(), std::nullopt);
}

// The number is that of the repeats, without the line printed first, so a line that came twice has
// a count of 1 and takes the singular.
TEST(LineFolder, CountLine) {
  EXPECT_EQ(LineFolder::count_line("GET /x", 1), "GET /x (1 more time)");
  EXPECT_EQ(LineFolder::count_line("GET /x", 30), "GET /x (30 more times)");
}

}  // namespace
}  // namespace parlaneo::fake_cloud
