// The log writer: level filter, line format, daily files, pruning, start-up.
#include "core/logging.h"
#include "parlaneo/platform/testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace parlaneo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using spdlog::level::level_enum;

using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using platform::testing::read_text;


// A directory iterator gives its entries in no particular order, so the names are sorted to be
// comparable with a fixed list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Adds the time of day to midnight UTC and converts the sum to the precision of the system clock.
system_clock::time_point utc(year_month_day date, nanoseconds time_of_day = 0ns) {
  return time_point_cast<system_clock::duration>(sys_days(date) + time_of_day);
}

// ---- level filter ----

struct Check {
  const char* target;
  level_enum level;
  bool passes;
};

struct FilterCase {
  const char* name;
  std::optional<std::string> variable;  // PARLANEO_LOG; nothing: unset
  std::vector<Check> checks;
  // The least severe level that passes for at least one target: "warn,parlaneo_desktop::ws=trace"
  // gives trace although other targets start at warn.
  level_enum lowest;
};

TEST(LevelFilter, FollowsTheEnvironmentVariable) {
  // One bad item discards the whole list: "debug,verbose" becomes info, not debug. A target covers
  // itself and what follows it after "::", so "parlaneo_desktop::ws" does not cover
  // "parlaneo_desktop::ws_other". In a list of targets without a bare level, a target that matches
  // none gets nothing, not even errors, whereas an empty list lets errors through.
  const FilterCase cases[] = {
      {"unset means info",
       std::nullopt,
       {{"parlaneo_desktop", level_enum::info, true},
        {"parlaneo_desktop", level_enum::debug, false},
        {"parlaneo_lan::listen", level_enum::warn, true},
        {"x", level_enum::err, true},
        {"x", level_enum::critical, true}},
       level_enum::info},
      {"bare level",
       "debug",
       {{"parlaneo_desktop::ws", level_enum::debug, true},
        {"parlaneo_desktop", level_enum::trace, false}},
       level_enum::debug},
      {"level names ignore case", "TrAcE", {{"a", level_enum::trace, true}}, level_enum::trace},
      {"one unknown level name makes it info",
       "debug,verbose",
       {{"a", level_enum::debug, false}, {"a", level_enum::info, true}},
       level_enum::info},
      {"an unknown level of a target makes it info",
       "trace,parlaneo_desktop=loud",
       {{"parlaneo_desktop", level_enum::debug, false},
        {"parlaneo_desktop", level_enum::info, true}},
       level_enum::info},
      {"an empty target makes it info",
       "=debug",
       {{"a", level_enum::debug, false}},
       level_enum::info},
      {"not UTF-8 makes it info",
       "debug\xff",
       {{"a", level_enum::debug, false}, {"a", level_enum::info, true}},
       level_enum::info},
      {"a target and what lies below it",
       "warn,parlaneo_desktop::ws=trace",
       {{"parlaneo_desktop::ws", level_enum::trace, true},
        {"parlaneo_desktop::ws::read", level_enum::trace, true},
        {"parlaneo_desktop::ws_other", level_enum::info, false},
        {"parlaneo_desktop::ws_other", level_enum::warn, true},
        {"parlaneo_desktop", level_enum::info, false}},
       level_enum::trace},
      {"the longest matching target wins",
       "parlaneo_desktop=debug,parlaneo_desktop::ws=error",
       {{"parlaneo_desktop::ws", level_enum::warn, false},
        {"parlaneo_desktop::ws", level_enum::err, true},
        {"parlaneo_desktop::api", level_enum::debug, true},
        {"parlaneo_lan", level_enum::err, false}},
       level_enum::debug},
      {"off for one target",
       "info,parlaneo_lan=off",
       {{"parlaneo_lan", level_enum::critical, false},
        {"parlaneo_lan::listen", level_enum::err, false},
        {"parlaneo_desktop", level_enum::info, true}},
       level_enum::info},
      {"off everywhere", "off", {{"a", level_enum::critical, false}}, level_enum::off},
      {"empty items are skipped", "debug,,", {{"a", level_enum::debug, true}}, level_enum::debug},
      {"an empty list lets errors through",
       "",
       {{"a", level_enum::warn, false}, {"a", level_enum::err, true}},
       level_enum::err},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable has to be set before from_env reads it.
    ScopedEnv env("PARLANEO_LOG", c.variable);
    const LevelFilter filter = LevelFilter::from_env();
    for (const auto& check : c.checks) {
      EXPECT_EQ(filter.enabled(check.target, check.level), check.passes)
          << check.target << " at " << spdlog::level::to_string_view(check.level).data();
    }
    EXPECT_EQ(filter.lowest_enabled(), c.lowest);
  }
}

// ---- line format ----

spdlog::details::log_msg event(std::string_view logger, level_enum level, std::string_view text) {
  // 2026-12-14T08:05:03.123456789Z: the nanoseconds beyond micro are cut off.
  const auto time = utc(2026y / 12 / 14, 8h + 5min + 3s + 123456789ns);
  // log_msg keeps views of the name and the text rather than copies, so both must outlive the
  // message; the tests pass string literals.
  return spdlog::details::log_msg(time, spdlog::source_loc{}, logger, level, text);
}

std::string format(const spdlog::details::log_msg& msg, bool colour) {
  // The buffer has no terminating zero, so the string is made from its data and size.
  spdlog::memory_buf_t out;
  format_log_line(msg, colour, out);
  return std::string(out.data(), out.size());
}

TEST(LogLine, PlainFormat) {
  // Level names are right-aligned to five characters, hence two spaces before INFO and WARN.
  EXPECT_EQ(format(event("parlaneo_desktop::ws", level_enum::info, "已连接 a=1"), false),
            "2026-12-14T08:05:03.123456Z  INFO parlaneo_desktop::ws: 已连接 a=1\n");
  // A logger without a name is shown as parlaneo_desktop.
  EXPECT_EQ(format(event("", level_enum::warn, "x"), false),
            "2026-12-14T08:05:03.123456Z  WARN parlaneo_desktop: x\n");
}

TEST(LogLine, ColouredFormat) {
  // The padding of the level lies inside its colour, and the target and the colon are dimmed
  // separately. The message itself carries no colour, and each sequence is closed before the next
  // begins.
  EXPECT_EQ(format(event("parlaneo_lan::listen", level_enum::info, "listening"), true),
            "\x1b[2m2026-12-14T08:05:03.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mparlaneo_lan::listen\x1b[0m\x1b[2m:\x1b[0m listening\n");
}

TEST(LogLine, LevelsAndTheirColours) {
  struct Case {
    level_enum level;
    const char* plain;
    const char* coloured;
  };
  // Critical has no name of its own and is written as ERROR in the same red, so the two cannot be
  // told apart in the log.
  const Case cases[] = {
      {level_enum::trace, "TRACE", "\x1b[35mTRACE\x1b[0m"},
      {level_enum::debug, "DEBUG", "\x1b[34mDEBUG\x1b[0m"},
      {level_enum::info, " INFO", "\x1b[32m INFO\x1b[0m"},
      {level_enum::warn, " WARN", "\x1b[33m WARN\x1b[0m"},
      {level_enum::err, "ERROR", "\x1b[31mERROR\x1b[0m"},
      {level_enum::critical, "ERROR", "\x1b[31mERROR\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(format(event("t", c.level, "m"), false),
              std::string("2026-12-14T08:05:03.123456Z ") + c.plain + " t: m\n");
    EXPECT_EQ(format(event("t", c.level, "m"), true),
              std::string("\x1b[2m2026-12-14T08:05:03.123456Z\x1b[0m ") + c.coloured +
                  " \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m\n");
  }
}

TEST(LogLine, TimestampsPadEveryField) {
  // Single-digit values in the month, day, hour, minute and second, and 6 microseconds, show that
  // zeros are filled in: 6 becomes 000006.
  const auto time = utc(2027y / 1 / 2, 3h + 4min + 5s + 6us);
  const spdlog::details::log_msg msg(time, spdlog::source_loc{}, "t", level_enum::info, "m");
  EXPECT_EQ(format(msg, false), "2027-01-02T03:04:05.000006Z  INFO t: m\n");
  EXPECT_EQ(log_file_name(time), "parlaneo.log.2027-01-02");
}

TEST(LogColour, FollowsNoColor) {
  struct Case {
    const char* name;
    std::optional<std::string> no_color;
    bool colour;
  };
  // Any text that is not empty turns colour off, even "no". An empty value, or one that is not
  // UTF-8, counts as if the variable were unset.
  const Case cases[] = {
      {"unset", std::nullopt, true}, {"empty", "", true},         {"set", "1", false},
      {"any text", "no", false},     {"not UTF-8", "\xc3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("NO_COLOR", c.no_color);
    EXPECT_EQ(colour_from_env(), c.colour);
  }
}

// ---- the daily file ----

// A clock that the test sets by hand.
struct ManualClock {
  system_clock::time_point now;
  LogClock fn() {
    // Captures the object by pointer, so that a later change of `now` reaches the sink. The clock
    // must therefore stay in place and outlive the sink; the tests declare it first.
    return [this] { return now; };
  }
};

std::shared_ptr<DailyLogSink> open_sink(const fs::path& dir, ManualClock& clock,
                                        LevelFilter filter = LevelFilter::info()) {
  // A sink that cannot be opened fails the test with its error text and comes back as null. The
  // error is only evaluated when the expectation fails, so it is not read from a successful
  // result.
  auto sink = DailyLogSink::open(dir, std::move(filter), false, clock.fn());
  EXPECT_TRUE(sink.has_value()) << sink.error();
  return sink.value_or(nullptr);
}

TEST(DailyLogSink, AppendsToTodaysFile) {
  TempDir tmp;
  // The expected lines carry this time although spdlog stamps messages with the real one: the sink
  // takes the time from the clock it was given.
  ManualClock clock{utc(2026y / 12 / 14, 10h)};
  // The temporary stream closes at the end of this statement, so the earlier line is in the file
  // before the sink opens it.
  std::ofstream(tmp.path() / "parlaneo.log.2026-12-14") << "earlier line\n";
  auto sink = open_sink(tmp.path(), clock);
  spdlog::logger logger("parlaneo_desktop::ws", sink);
  logger.info("连接 {}", 1);
  // The file is read while the sink is still open and without a flush, so a line has to reach the
  // file before the logging call returns.
  EXPECT_EQ(read_text(tmp.path() / "parlaneo.log.2026-12-14"),
            "earlier line\n2026-12-14T10:00:00.000000Z  INFO parlaneo_desktop::ws: 连接 1\n");
}

TEST(DailyLogSink, FiltersByLoggerName) {
  TempDir tmp;
  ManualClock clock{utc(2026y / 12 / 14, 10h)};
  auto sink =
      open_sink(tmp.path(), clock,
                *LevelFilter::parse("info,parlaneo_desktop=debug,parlaneo_desktop::api=warn"));
  spdlog::logger ws("parlaneo_desktop::ws", sink);
  spdlog::logger api("parlaneo_desktop::api", sink);
  spdlog::logger unnamed("", sink);
  spdlog::logger lan("parlaneo_lan", sink);
  // spdlog loggers start at info and would drop debug lines themselves. Opened to trace, they pass
  // everything on and the filter of the sink alone decides.
  for (auto* logger : {&ws, &api, &unnamed, &lan}) logger->set_level(level_enum::trace);

  ws.trace("ws trace");
  ws.debug("ws debug");
  api.info("api info");
  api.warn("api warn");
  unnamed.debug("default debug");
  lan.debug("lan debug");
  lan.info("lan info");
  EXPECT_EQ(read_text(tmp.path() / "parlaneo.log.2026-12-14"),
            "2026-12-14T10:00:00.000000Z DEBUG parlaneo_desktop::ws: ws debug\n"
            "2026-12-14T10:00:00.000000Z  WARN parlaneo_desktop::api: api warn\n"
            "2026-12-14T10:00:00.000000Z DEBUG parlaneo_desktop: default debug\n"
            "2026-12-14T10:00:00.000000Z  INFO parlaneo_lan: lan info\n");
}

TEST(DailyLogSink, StartsANewFileAtMidnightUtc) {
  TempDir tmp;
  // One microsecond before midnight; the next line, at midnight exactly, already belongs to the
  // new file.
  ManualClock clock{utc(2026y / 12 / 14, 23h + 59min + 59s + 999999us)};
  auto sink = open_sink(tmp.path(), clock);
  spdlog::logger logger("t", sink);
  logger.info("last of the day");
  clock.now = utc(2026y / 12 / 15);
  logger.info("first of the next");
  clock.now = utc(2026y / 12 / 15, 12h);
  logger.info("noon");
  // The file is changed when a line is written, not by a timer, so 16 December, which has no line,
  // gets no file either.
  clock.now = utc(2026y / 12 / 17, 1h);  // a day without any line in between
  logger.info("two days later");

  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{"parlaneo.log.2026-12-14", "parlaneo.log.2026-12-15",
                                      "parlaneo.log.2026-12-17"}));
  EXPECT_EQ(read_text(tmp.path() / "parlaneo.log.2026-12-14"),
            "2026-12-14T23:59:59.999999Z  INFO t: last of the day\n");
  EXPECT_EQ(read_text(tmp.path() / "parlaneo.log.2026-12-15"),
            "2026-12-15T00:00:00.000000Z  INFO t: first of the next\n"
            "2026-12-15T12:00:00.000000Z  INFO t: noon\n");
  EXPECT_EQ(read_text(tmp.path() / "parlaneo.log.2026-12-17"),
            "2026-12-17T01:00:00.000000Z  INFO t: two days later\n");
}

TEST(DailyLogSink, KeepsThePreviousFileWhenTheNewOneCannotBeOpened) {
  struct Case {
    const char* name;
    bool symlink;  // else a folder takes the new file's name
  };
  for (const Case c : {Case{"folder in the way", false}, Case{"symlink refused", true}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The name that the sink will want after midnight is taken beforehand, so opening the first
    // day's file works and only the change of day fails.
    const fs::path next = tmp.path() / "parlaneo.log.2026-12-15";
    const fs::path victim = tmp.path() / "victim";
    if (c.symlink) {
      std::ofstream(victim) << "untouched";
      fs::create_symlink(victim, next);
    } else {
      fs::create_directory(next);
    }
    ManualClock clock{utc(2026y / 12 / 14, 23h)};
    auto sink = open_sink(tmp.path(), clock);
    spdlog::logger logger("t", sink);
    logger.info("before");
    clock.now = utc(2026y / 12 / 15, 1h);
    ::testing::internal::CaptureStderr();
    logger.info("after");
    logger.info("later");
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(err.starts_with("Couldn't create writer for logs: ")) << err;
    // Two lines were logged after midnight but the failure is reported once, so a lasting problem
    // does not fill stderr.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // No line is lost: those of 15 December go on into the file of the 14th with their true dates.
    EXPECT_EQ(read_text(tmp.path() / "parlaneo.log.2026-12-14"),
              "2026-12-14T23:00:00.000000Z  INFO t: before\n"
              "2026-12-15T01:00:00.000000Z  INFO t: after\n"
              "2026-12-15T01:00:00.000000Z  INFO t: later\n");
    if (c.symlink) {
      // Had the symlink been followed, the log lines would have ended up in the file it points to.
      EXPECT_EQ(read_text(victim), "untouched");
    }
  }
}

TEST(DailyLogSink, RefusesToOpenTodaysFileThroughASymlink) {
  TempDir tmp;
  const fs::path victim = tmp.path() / "victim";
  std::ofstream(victim) << "untouched";
  fs::create_symlink(victim, tmp.path() / "parlaneo.log.2026-12-14");
  ManualClock clock{utc(2026y / 12 / 14, 10h)};
  auto sink = DailyLogSink::open(tmp.path(), LevelFilter::info(), false, clock.fn());
  // At start-up there is no earlier file to fall back on, so the same symlink that a running sink
  // passes over is an error here.
  ASSERT_FALSE(sink.has_value());
  EXPECT_FALSE(sink.error().empty());
  EXPECT_EQ(read_text(victim), "untouched");
}

TEST(DailyLogSink, LinesOfManyThreadsStayWhole) {
  TempDir tmp;
  ManualClock clock{utc(2026y / 12 / 14, 10h)};
  auto sink = open_sink(tmp.path(), clock);
  spdlog::logger logger("t", sink);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  {
    // The jthreads join when this block ends, so the lines are all written before the file is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        // Each thread has its own letter and length: thread 0 writes 50 times 'a', thread 7 writes
        // 750 times 'h'. A line mixed from two threads would therefore show a wrong letter or
        // length.
        const std::string body(static_cast<std::size_t>(50 + t * 100), static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logger.info("{} {}", t, body);
      });
    }
  }
  std::istringstream lines(read_text(tmp.path() / "parlaneo.log.2026-12-14"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const std::string prefix = "2026-12-14T10:00:00.000000Z  INFO t: ";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    // Reads a single digit, so kThreads must not go beyond 10.
    const int t = line[prefix.size()] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Skips the thread's digit and the space after it.
    EXPECT_EQ(line.substr(prefix.size() + 2),
              std::string(static_cast<std::size_t>(50 + t * 100), static_cast<char>('a' + t)));
  }
  // 8 threads with 300 lines each make 2400; a smaller count would mean lost lines, which the
  // checks on single lines cannot show.
  EXPECT_EQ(count, kThreads * kLines);
}

// ---- pruning ----

void set_mtime(const fs::path& path, seconds secs, nanoseconds nanos = 0ns) {
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  timespec times[2];
  times[0] = {secs.count(), static_cast<long>(nanos.count())};
  times[1] = times[0];
  // AT_SYMLINK_NOFOLLOW sets the time of a link itself. Without it, the link case below would
  // change the age of the file it points to.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(PruneLogDir, DeletesFilesOlderThanFourteenDays) {
  TempDir tmp;
  const fs::path& dir = tmp.path();
  const seconds now_secs{1'800'000'000};
  // The extra 900 ms show that ages are compared in whole seconds: a file dated exactly at the
  // cutoff is a little over fourteen days old here and still stays.
  const auto now = system_clock::time_point(now_secs) + 900ms;
  // 14 days are 1,209,600 seconds, so the cutoff is 1,798,790,400.
  const seconds cutoff = now_secs - 1'209'600s;

  struct Case {
    const char* name;
    enum { file, folder, link } kind;
    seconds secs;
    nanoseconds nanos;
    bool stays;
  };
  // A file goes when its whole seconds lie below the cutoff: cutoff - 1 s with 999 ms is deleted,
  // the cutoff itself stays. Folders and times before 1970 are left alone, and a link is judged by
  // its own age, not by that of its target.
  const Case cases[] = {
      {"exactly fourteen days", Case::file, cutoff, 0ns, true},
      {"fourteen days and a fraction", Case::file, cutoff, 999'999'999ns, true},
      {"one second older", Case::file, cutoff - 1s, 0ns, false},
      {"a fraction short of the cutoff", Case::file, cutoff - 1s, 999'000'000ns, false},
      {"recent", Case::file, now_secs, 0ns, true},
      {"old folder", Case::folder, cutoff - 100'000s, 0ns, true},
      {"before 1970", Case::file, -5s, 0ns, true},
      {"old link to a kept file", Case::link, cutoff - 10s, 0ns, false},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    switch (c.kind) {
      case Case::file:
        std::ofstream(path) << "x";
        break;
      case Case::folder:
        fs::create_directory(path);
        std::ofstream(path / "inside") << "x";
        // The file inside is old enough to be deleted, so its survival shows that pruning does not
        // go down into folders.
        set_mtime(path / "inside", cutoff - 100'000s);
        break;
      case Case::link:
        fs::create_symlink(dir / "recent", path);
        break;
    }
    // Set last, because creating "inside" changes the modification time of the folder around it.
    set_mtime(path, c.secs, c.nanos);
  }

  prune_log_dir(dir, now);
  for (const auto& c : cases) {
    // symlink_status looks at the link itself; a plain exists would follow it to its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), c.stays) << c.name;
  }
  EXPECT_TRUE(fs::exists(dir / "old folder" / "inside"));
}

TEST(PruneLogDir, PassesOverWhatItCannotDo) {
  TempDir tmp;
  // A missing folder must be passed over without an exception, which would fail the test here.
  prune_log_dir(tmp.path() / "missing", system_clock::now());

  std::ofstream(tmp.path() / "old") << "x";
  set_mtime(tmp.path() / "old", 1'000s);
  // The cutoff becomes -1,209,610 s. Taken as an unsigned number it would be huge and the file
  // from second 1000 would look old, so a negative time must delete nothing.
  prune_log_dir(tmp.path(), system_clock::time_point(-10s));  // a clock before 1970
  EXPECT_TRUE(fs::exists(tmp.path() / "old"));
}

// ---- start-up ----

TEST(LogDir, IsInTheApplicationDataFolder) {
  TempDir tmp;
  ScopedEnv data("XDG_DATA_HOME", tmp.path().string());
  // The folder is looked up through XDG_DATA_HOME, so the test stays out of the real data folder
  // of the user.
  EXPECT_EQ(resolve_log_dir(), tmp.path() / "com.quirn.tessaro" / "logs");
}

TEST(InitLogging, InstallsTheDailyFileOnEveryLogger) {
  struct Case {
    const char* name;
    std::optional<std::string> no_color;
    std::optional<std::string> filter;
    bool colour;
    bool debug_written;
  };
  const Case cases[] = {
      {"NO_COLOR set, default filter", "1", std::nullopt, false, false},
      {"NO_COLOR empty, debug filter", "", "debug", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ScopedEnv no_color("NO_COLOR", c.no_color);
    ScopedEnv filter("PARLANEO_LOG", c.filter);
    // Neither "a" nor "logs" exists yet; init_logging has to create both levels.
    const fs::path dir = tmp.path() / "a" / "logs";
    // Fetched before logging is set up: code that keeps such a reference must still reach the file
    // once init_logging has run.
    spdlog::logger& early = log_target("parlaneo_desktop::early");

    const auto before = system_clock::now();
    ASSERT_TRUE(init_logging(dir).has_value());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    spdlog::info("默认");
    early.warn("early");
    log_target("parlaneo_desktop::ws").debug("debug line");
    log_target("parlaneo_desktop::ws").info("info line");
    // The lines may go to the file only; the default logger of spdlog would print to stdout if it
    // had kept its own sink.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const auto after = system_clock::now();

    const auto names = names_in(dir);
    ASSERT_EQ(names.size(), 1u);
    // Midnight UTC may pass between the two readings of the clock, so the file may carry the date
    // of either.
    EXPECT_TRUE(names[0] == log_file_name(before) || names[0] == log_file_name(after)) << names[0];
    const std::string text = read_text(dir / names[0]);
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.colour) << text;
    std::string plain;  // the text without its escape sequences
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\x1b') {
        // Moves to the 'm' that ends the sequence, and the loop's increment then steps past it: of
        // "\x1b[32m INFO" only " INFO" is kept.
        i = text.find('m', i);
        continue;
      }
      plain.push_back(text[i]);
    }
    // The default logger has no name, so its lines appear under parlaneo_desktop.
    EXPECT_NE(plain.find(" INFO parlaneo_desktop: 默认\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find(" WARN parlaneo_desktop::early: early\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find(" INFO parlaneo_desktop::ws: info line\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("DEBUG parlaneo_desktop::ws: debug line\n") != std::string::npos,
              c.debug_written)
        << plain;
  }
}

TEST(InitLogging, ReportsAFileThatCannotBeOpened) {
  TempDir tmp;
  const fs::path file = tmp.path() / "not-a-folder";
  std::ofstream(file) << "x";
  // The parent of the log folder is a plain file, so the folder cannot be created and the failure
  // must come back as a text, not as an exception.
  auto result = init_logging(file / "logs");
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
}

TEST(StopStartup, WritesTheMessageAndExitsWith101) {
  // stop_startup ends the process, so EXPECT_EXIT runs it in a child. The pattern is matched
  // against stderr, and its anchors allow nothing before or after the one line.
  EXPECT_EXIT(stop_startup("initializing rolling file appender failed", "Permission denied"),
              ::testing::ExitedWithCode(101),
              "^initializing rolling file appender failed: Permission denied\n$");
}

}  // namespace
}  // namespace parlaneo::desktop
