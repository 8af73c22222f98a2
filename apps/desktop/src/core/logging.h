// The program's log: one file a day (UTC) in the log folder, lines in the
// classic "timestamp level target: message" form, an environment-driven level
// filter, and the pruning of old files at start.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlaneo::desktop {

// The target printed for the unnamed default logger.
inline constexpr std::string_view kDefaultLogTarget = "parlaneo_desktop";
// Files last written longer ago than this are deleted at start.
inline constexpr std::chrono::seconds kLogRetention{1'209'600};

// The application-data folder plus "logs", else the per-user temporary folder
// plus "parlaneo-logs".
std::filesystem::path resolve_log_dir();

// Deletes every file of the folder last written more than kLogRetention (in
// whole seconds) before `now`; sub-folders stay and every failure is passed over.
void prune_log_dir(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// Creates the folder, opens today's file and installs the writer on spdlog's
// default logger (and every logger already registered). The error is the text
// that start-up reports.
std::expected<void, std::string> init_logging(const std::filesystem::path& dir);

// Ends start-up in order: "<message>: <error>" on standard error, exit status 101.
[[noreturn]] void stop_startup(std::string_view message, std::string_view error);

// The logger of a target such as "parlaneo_desktop::ws", created on first use
// with the default logger's writer and the global level.
spdlog::logger& log_target(std::string_view target);

// Which events pass: comma-separated directives, each a level name or
// target=level; the most specific matching target decides.
class LevelFilter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
  };

  // Nothing when a directive cannot be parsed.
  static std::optional<LevelFilter> parse(std::string_view text);
  // Info, warn and error events of every target.
  static LevelFilter info();
  // PARLANEO_LOG, or info() when it is unset, not UTF-8 or not parseable.
  static LevelFilter from_env();

  bool enabled(std::string_view target, spdlog::level::level_enum level) const;
  // The lowest level any directive lets through (off when none does).
  spdlog::level::level_enum lowest_enabled() const;

 private:
  std::vector<Directive> directives_;
};

// True unless NO_COLOR is set to a non-empty UTF-8 value.
bool colour_from_env();

// "parlaneo.log." plus the UTC date of the time point.
std::string log_file_name(std::chrono::system_clock::time_point time);

// One complete line (with its line end) for the event.
void format_log_line(const spdlog::details::log_msg& msg, bool colour, spdlog::memory_buf_t& out);

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// Appends filtered, formatted lines to the current day's file, one write() per
// line under the sink's lock, and moves to a new file at 00:00 UTC.
class DailyLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::expected<std::shared_ptr<DailyLogSink>, std::string> open(
      std::filesystem::path dir, LevelFilter filter, bool colour,
      LogClock clock = &std::chrono::system_clock::now);
  ~DailyLogSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}
  // The line format is fixed; spdlog's patterns and formatters do not apply.
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  DailyLogSink(std::filesystem::path dir, LevelFilter filter, bool colour, LogClock clock, int fd,
               std::chrono::system_clock::time_point next_rollover);

  std::filesystem::path dir_;
  LevelFilter filter_;
  bool colour_;
  LogClock clock_;
  int fd_;
  std::chrono::system_clock::time_point next_rollover_;
};

}  // namespace parlaneo::desktop
