// The program's log writer and its start-up helpers.
#include "core/logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include "core/strict_json.h"
#include "parlaneo/platform/platform.h"

namespace parlaneo::desktop {
namespace {

using std::chrono::system_clock;

// ENOENT, for example, gives "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

// Writes straight to the descriptor. Going through spdlog from inside the sink would wait for the
// sink's own mutex, which is not recursive.
void write_stderr(std::string_view text) { (void)platform::write_all(STDERR_FILENO, text); }


std::string_view target_of(spdlog::string_view_t logger_name) {
  if (logger_name.size() == 0) return kDefaultLogTarget;
  return {logger_name.data(), logger_name.size()};
}

// Upper and lower case both match, so "WARN" and "warn" are the same level. Only the text is
// lowered, so the names compared below must be lower case.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  auto equals = [text](std::string_view name) {
    return std::ranges::equal(
        text, name, [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
  };
  if (equals("trace")) return spdlog::level::trace;
  if (equals("debug")) return spdlog::level::debug;
  if (equals("info")) return spdlog::level::info;
  if (equals("warn")) return spdlog::level::warn;
  if (equals("error")) return spdlog::level::err;
  if (equals("off")) return spdlog::level::off;
  return std::nullopt;
}

bool is_target_text(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-';
  });
}

// Strips blanks around a whole directive only: "info, x=debug" parses, but in "x = debug" the
// target keeps its blank and is_target_text refuses it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The result is later than `now` in every case: a time exactly at 00:00 UTC gives the following
// midnight, so a file opened at midnight serves its full day.
system_clock::time_point next_day_start(system_clock::time_point now) {
  return std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1);
}

// Opens a day's file for appending; never through a symbolic link.
std::expected<platform::UniqueFd, std::error_code> open_log_file(const std::filesystem::path& dir,
                                                                 system_clock::time_point now) {
  return platform::open_file(dir / log_file_name(now), platform::OpenFor::append_or_create);
}

// ANSI terminal codes. Every dim or coloured stretch must be closed with kReset, or the colour
// runs on into the text behind it.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

void append(spdlog::memory_buf_t& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

}  // namespace

// ---- level filter ----

std::optional<LevelFilter> LevelFilter::parse(std::string_view text) {
  // Splits at commas and keeps the directives in their order, which enabled() uses to settle ties.
  // "info,parlaneo_desktop::ws=debug" gives one directive with an empty target at info and one for
  // parlaneo_desktop::ws at debug. One bad directive rejects the whole list.
  LevelFilter filter;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    // Empty items are passed over, so "info," and "info,,warn" are accepted.
    if (!item.empty()) {
      // The first "=" divides the item. In "a=b=c" the level text is "b=c", which parse_level
      // refuses.
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return std::nullopt;
        filter.directives_.push_back({std::string(), *level});
      } else {
        const std::string_view target = item.substr(0, eq);
        auto level = parse_level(item.substr(eq + 1));
        if (!is_target_text(target) || !level) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // A list without any directive lets errors through, as the usual
  // environment filters of this kind do.
  if (filter.directives_.empty()) filter.directives_.push_back({std::string(), spdlog::level::err});
  return filter;
}

LevelFilter LevelFilter::info() {
  LevelFilter filter;
  filter.directives_.push_back({std::string(), spdlog::level::info});
  return filter;
}

LevelFilter LevelFilter::from_env() {
  const char* value = std::getenv("PARLANEO_LOG");
  if (value == nullptr || !utf8_is_valid(value)) return info();
  if (auto filter = parse(value)) return *filter;
  return info();
}

// Picks the longest matching target and compares the event with that directive alone. With
// "warn,app=debug" an event of app::ws passes from debug upwards, and other targets only from
// warn.
bool LevelFilter::enabled(std::string_view target, spdlog::level::level_enum level) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    const std::string_view t = directive.target;
    // A directive covers its own target and those below it, divided by "::". "app" matches "app"
    // and "app::ws" but not "application"; the size test also asks for at least one character
    // behind the "::".
    const bool matches = t.empty() || target == t ||
                         (target.size() > t.size() + 1 && target.starts_with(t) &&
                          target.substr(t.size(), 2) == "::");
    // Between directives of equal length the later one wins, so "info,debug" lets debug events
    // through.
    if (matches && (best == nullptr || t.size() >= best->target.size())) best = &directive;
  }
  // An event that no directive covers is dropped. The off level is tested by itself because it
  // ranks above the others, so comparing alone would let an event at level off pass.
  if (best == nullptr || best->level == spdlog::level::off || level == spdlog::level::off) {
    return false;
  }
  return level >= best->level;
}

spdlog::level::level_enum LevelFilter::lowest_enabled() const {
  // Starts from off, the highest value of the enum, so any other directive level lowers it.
  auto lowest = spdlog::level::off;
  for (const auto& directive : directives_) lowest = std::min(lowest, directive.level);
  return lowest;
}

bool colour_from_env() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || value[0] == '\0' || !utf8_is_valid(value);
}

// ---- line format ----

std::string log_file_name(system_clock::time_point time) {
  // The zero-padded date makes names sort by day: 5 March 2024 gives "parlaneo.log.2024-03-05".
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
  return fmt::format("parlaneo.log.{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

void format_log_line(const spdlog::details::log_msg& msg, bool colour, spdlog::memory_buf_t& out) {
  using namespace std::chrono;
  // Digits below a microsecond are cut, not rounded, so a time never moves into the next second or
  // day. 09:08:07.0000019 prints as 09:08:07.000001Z.
  const auto micros = floor<microseconds>(msg.time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};

  if (colour) append(out, kDim);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count(), clock.subseconds().count());
  if (colour) append(out, kReset);
  append(out, " ");

  // Level names are padded to five characters, so that the targets behind them line up.
  std::string_view level_text;
  std::string_view level_colour;
  switch (msg.level) {
    case spdlog::level::trace:
      level_text = "TRACE", level_colour = "\x1b[35m";
      break;
    case spdlog::level::debug:
      level_text = "DEBUG", level_colour = "\x1b[34m";
      break;
    case spdlog::level::info:
      level_text = " INFO", level_colour = "\x1b[32m";
      break;
    case spdlog::level::warn:
      level_text = " WARN", level_colour = "\x1b[33m";
      break;
    // Critical events also land here and print as ERROR.
    default:
      level_text = "ERROR", level_colour = "\x1b[31m";
      break;
  }
  if (colour) append(out, level_colour);
  append(out, level_text);
  if (colour) append(out, kReset);
  append(out, " ");

  const std::string_view target = target_of(msg.logger_name);
  if (colour) {
    append(out, kDim);
    append(out, target);
    append(out, kReset);
    append(out, kDim);
    append(out, ":");
    append(out, kReset);
  } else {
    append(out, target);
    append(out, ":");
  }
  append(out, " ");
  append(out, {msg.payload.data(), msg.payload.size()});
  append(out, "\n");
}

// ---- the daily file ----

std::expected<std::shared_ptr<DailyLogSink>, std::string> DailyLogSink::open(
    std::filesystem::path dir, LevelFilter filter, bool colour, LogClock clock) {
  // One clock reading sets both the file name and the rollover time. With two readings, midnight
  // could fall between them and leave the sink on the old file for a whole further day.
  const auto now = clock();
  auto fd = open_log_file(dir, now);
  if (!fd) return std::unexpected(os_error_text(fd.error()));
  // The constructor is private, which make_shared could not reach. Releasing the descriptor hands
  // it to the sink, whose destructor closes it.
  return std::shared_ptr<DailyLogSink>(new DailyLogSink(std::move(dir), std::move(filter), colour,
                                                        std::move(clock), fd->release(),
                                                        next_day_start(now)));
}

DailyLogSink::DailyLogSink(std::filesystem::path dir, LevelFilter filter, bool colour,
                           LogClock clock, int fd, system_clock::time_point next_rollover)
    : dir_(std::move(dir)),
      filter_(std::move(filter)),
      colour_(colour),
      clock_(std::move(clock)),
      fd_(fd),
      next_rollover_(next_rollover) {}

DailyLogSink::~DailyLogSink() { ::close(fd_); }

// The base class calls this with its mutex held, so the descriptor and the rollover time need no
// lock of their own.
void DailyLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  // The global spdlog level lets through whatever any directive might want; the decision for this
  // target falls here.
  if (!filter_.enabled(target_of(msg.logger_name), msg.level)) return;

  const auto now = clock_();
  if (now >= next_rollover_) {
    // Moved on before the open is tried, so a failure is reported once for that day and not again
    // for each line. Until the next rollover, lines then go to the descriptor already held.
    next_rollover_ = next_day_start(now);
    if (auto fd = open_log_file(dir_, now)) {
      ::close(fd_);
      fd_ = fd->release();
    } else {
      write_stderr(fmt::format("Couldn't create writer for logs: {}\n", os_error_text(fd.error())));
    }
  }

  // The line carries the same clock reading that chose the file, so a line
  // never shows a date other than its file's.
  spdlog::details::log_msg stamped = msg;
  stamped.time = now;
  spdlog::memory_buf_t line;
  format_log_line(stamped, colour_, line);
  // A full disk or a closed file loses the line; the program goes on.
  (void)platform::write_all(fd_, std::string_view(line.data(), line.size()));
}

// ---- start-up ----

std::filesystem::path resolve_log_dir() {
  if (auto data = platform::app_data_dir()) return *data / "logs";
  return platform::user_temp_dir() / "parlaneo-logs";
}

void prune_log_dir(const std::filesystem::path& dir, system_clock::time_point now) {
  // A clock set before 1970 would give a meaningless cutoff, so nothing is deleted.
  if (now.time_since_epoch().count() < 0) return;
  // With `now` at 2,000,000 s and a retention of 1,209,600 s (14 days) the cutoff is 790,400. A
  // file written at 790,399 goes, and one written at 790,400 stays.
  const auto cutoff = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() -
                      kLogRetention.count();

  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  // This descriptor belongs to the listing and ends with closedir, so it must not be closed
  // separately.
  const int dir_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A symbolic link is judged by its own time, and deleting it leaves its target alone. An entry
    // that has vanished meanwhile is skipped.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_mtim.tv_sec < 0) continue;
    // Deleting as a file leaves folders alone (unlink refuses them).
    if (st.st_mtim.tv_sec < cutoff) ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

std::expected<void, std::string> init_logging(const std::filesystem::path& dir) {
  (void)platform::create_folders_durably(dir, platform::FileProtection::owner_only);

  const LevelFilter filter = LevelFilter::from_env();
  const auto lowest = filter.lowest_enabled();
  // If the folder could not be created and does not exist, the open fails here, and this is the
  // error the caller gets.
  auto sink = DailyLogSink::open(dir, filter, colour_from_env());
  if (!sink) return std::unexpected(sink.error());

  spdlog::sink_ptr shared = *sink;
  // Loggers registered before this call have their sinks replaced, not added to, so their lines go
  // to the file alone.
  spdlog::apply_all(
      [&](const std::shared_ptr<spdlog::logger>& logger) { logger->sinks().assign({shared}); });
  // The empty name is what target_of turns into kDefaultLogTarget.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(std::string(), shared));
  // Has to follow the installation of the default logger, because it sets the loggers registered
  // so far. It also becomes the level for those that log_target creates later.
  spdlog::set_level(lowest);
  return {};
}

void stop_startup(std::string_view message, std::string_view error) {
  // _Exit neither flushes stdio buffers nor runs destructors or exit handlers, so pending output
  // is flushed first.
  std::fflush(nullptr);
  write_stderr(fmt::format("{}: {}\n", message, error));
  std::_Exit(101);
}

spdlog::logger& log_target(std::string_view target) {
  // Makes the lookup and the creation one step among callers of this function. The registry keeps
  // the logger alive, which is what the returned reference relies on.
  static std::mutex creating;
  std::lock_guard lock(creating);
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return *existing;
  // The sinks are copied at this moment, so a logger created before init_logging starts with the
  // earlier ones until init_logging replaces them.
  const auto& sinks = spdlog::default_logger_raw()->sinks();
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  try {
    // Registers the logger and gives it the global level. It throws when the name is already
    // taken.
    spdlog::initialize_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Another part of the program registered the name meanwhile.
    if (auto existing = spdlog::get(name)) return *existing;
    throw;
  }
  return *logger;
}

}  // namespace parlaneo::desktop
