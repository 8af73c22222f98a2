#include "core/crash_trace.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/logging.h"
#include "parlaneo/platform/file_io.h"
#include "parlaneo/platform/platform.h"

namespace parlaneo::desktop {

namespace {

// A text being put together without allocating; whatever does not fit is cut.
class FixedText {
 public:
  explicit FixedText(std::span<char> out) : out_(out) {}

  void add(std::string_view text) {
    const std::size_t n = std::min(text.size(), out_.size() - size_);
    std::memcpy(out_.data() + size_, text.data(), n);
    size_ += n;
  }

  void add_decimal(std::uint64_t value, int min_digits = 1) {
    char digits[20];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && count < 20);
    while (count < min_digits && count < 20) digits[count++] = '0';
    while (count > 0) add({&digits[--count], 1});
  }

  void add_hex(std::uintptr_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char digits[2 * sizeof value];
    int count = 0;
    do {
      digits[count++] = kDigits[value & 0xf];
      value >>= 4;
    } while (value != 0);
    add("0x");
    while (count > 0) add({&digits[--count], 1});
  }

  std::size_t size() const { return size_; }

 private:
  std::span<char> out_;
  std::size_t size_ = 0;
};

struct CivilDay {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day counted from 1970-01-01; arithmetic
// only, so that the signal handler may use it.
CivilDay civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);
  return {year, month, day};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

struct SignalName {
  int signal;
  std::string_view name;
  std::string_view meaning;
};

constexpr SignalName kSignalNames[] = {
    {SIGSEGV, "SIGSEGV", "非法内存访问"}, {SIGABRT, "SIGABRT", "程序中止"},
    {SIGBUS, "SIGBUS", "总线错误"},       {SIGFPE, "SIGFPE", "算术错误"},
    {SIGILL, "SIGILL", "非法指令"},
};

// What the handler uses, made ready at installation.
struct CrashLog {
  int fd = -1;                  // the log file of the day of installation
  char day[10] = {};            // that day, "YYYY-MM-DD"
  char path[4096] = {};         // the folder's path, "/", the file name up to its date
  std::size_t path_prefix = 0;  // bytes of `path` before the date
};

CrashLog g_log;
std::atomic<bool> g_tracing{false};
std::atomic<long> g_tracer{0};  // the thread writing the trace

// The trace's own write loop, apart from the program's file access: inside a
// signal handler only write(2) and errno are touched.
void write_signal_safe(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The file for the current day: the one opened at installation while the day
// is the same, else the new day's file, else (when it cannot be opened) the
// old one after all. The second value tells whether the caller must close it.
std::pair<int, bool> log_file_now(std::int64_t unix_seconds) {
  char day[10];
  format_utc_date(day, unix_seconds);
  if (std::memcmp(day, g_log.day, sizeof day) == 0) return {g_log.fd, false};
  char path[sizeof g_log.path];
  std::memcpy(path, g_log.path, g_log.path_prefix);
  std::memcpy(path + g_log.path_prefix, day, sizeof day);
  path[g_log.path_prefix + sizeof day] = '\0';
  // Inside the signal handler: a plain open(2) with the flags of the platform's
  // append_or_create, since the platform's call takes a std::filesystem::path,
  // which allocates.
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {g_log.fd, false};
  return {fd, true};
}

// Ends the program by `signal` as it would have ended without the handler
// (with a core file where the system keeps them). Every traced signal gets its
// default action back first, so that one that arrived during the trace, and
// waits while the handler blocks it, ends the program as well instead of
// starting the handler again.
[[noreturn]] void end_by_default(int signal) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int traced : kTracedSignals) ::sigaction(traced, &default_action, nullptr);
  ::raise(signal);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  // Not reached: the signal's default action ended the program.
  ::_exit(128 + signal);
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  const long thread = static_cast<long>(::syscall(SYS_gettid));
  // Only the first fatal signal is traced. Another thread that faults
  // meanwhile waits for the first one to end the program; on the thread that
  // is tracing, a fatal signal ends it at once.
  if (g_tracing.exchange(true)) {
    if (g_tracer.load() == thread) end_by_default(signal);
    for (;;) ::pause();
  }
  g_tracer.store(thread);

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto [fd, opened] = log_file_now(now.tv_sec);

  // A processor fault carries the address; a signal sent by kill() or
  // raise() does not.
  const bool has_address = info != nullptr && info->si_code > 0 && signal != SIGABRT;
  char line[512];
  const std::size_t size =
      format_crash_line(line, now.tv_sec, now.tv_nsec / 1000, signal, has_address,
                        has_address ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0,
                        thread);
  write_signal_safe(fd, line, size);
  write_signal_safe(fd, "\n", 1);

  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, fd);
  if (opened) ::close(fd);
  end_by_default(signal);
}

}  // namespace

void format_utc_date(std::span<char, 10> out, std::int64_t unix_seconds) {
  const CivilDay date = civil_from_days(floor_div(unix_seconds, 86400));
  FixedText text(out);
  text.add_decimal(static_cast<std::uint64_t>(date.year < 0 ? 0 : date.year), 4);
  text.add("-");
  text.add_decimal(date.month, 2);
  text.add("-");
  text.add_decimal(date.day, 2);
}

std::size_t format_crash_line(std::span<char> out, std::int64_t unix_seconds, long micros,
                              int signal, bool has_address, std::uintptr_t fault_address,
                              long thread) {
  FixedText text(out);
  char date[10];
  format_utc_date(date, unix_seconds);
  text.add({date, sizeof date});
  const std::int64_t second_of_day = unix_seconds - floor_div(unix_seconds, 86400) * 86400;
  text.add("T");
  text.add_decimal(static_cast<std::uint64_t>(second_of_day / 3600), 2);
  text.add(":");
  text.add_decimal(static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  text.add(":");
  text.add_decimal(static_cast<std::uint64_t>(second_of_day % 60), 2);
  text.add(".");
  text.add_decimal(static_cast<std::uint64_t>(micros < 0 ? 0 : micros % 1'000'000), 6);
  text.add("Z ERROR parlaneo_desktop::crash: 程序因信号 ");

  std::string_view name = "未知信号";
  std::string_view meaning;
  for (const auto& known : kSignalNames) {
    if (known.signal == signal) {
      name = known.name;
      meaning = known.meaning;
    }
  }
  text.add(name);
  text.add(" (");
  text.add_decimal(static_cast<std::uint64_t>(signal < 0 ? 0 : signal));
  if (!meaning.empty()) {
    text.add("，");
    text.add(meaning);
  }
  text.add(") 终止");
  if (has_address) {
    text.add("，地址 ");
    text.add_hex(fault_address);
  }
  text.add("，线程 ");
  text.add_decimal(static_cast<std::uint64_t>(thread < 0 ? 0 : thread));
  text.add("；调用栈：");
  return text.size();
}

std::expected<void, std::string> install_crash_trace(const std::filesystem::path& log_dir,
                                                     std::chrono::system_clock::time_point now) {
  // The whole file name but its date: "<dir>/parlaneo.log.".
  const std::string file_name = log_file_name(now);
  const std::string prefix = (log_dir / file_name.substr(0, file_name.size() - 10)).string();
  if (prefix.size() + 10 + 1 > sizeof g_log.path) {
    return std::unexpected("the log folder's path is too long");
  }
  const std::string path = (log_dir / file_name).string();
  auto opened = platform::open_file(path, platform::OpenFor::append_or_create);
  if (!opened) return std::unexpected(opened.error().message());
  const int fd = opened->release();

  std::memcpy(g_log.path, prefix.data(), prefix.size());
  g_log.path_prefix = prefix.size();
  std::memcpy(g_log.day, file_name.data() + file_name.size() - 10, 10);
  if (g_log.fd >= 0) ::close(g_log.fd);
  g_log.fd = fd;

  // The first backtrace loads the unwinder, which allocates: never in the
  // handler.
  void* frame[1];
  ::backtrace(frame, 1);

  // The installing thread's alternate stack, the one every thread of the
  // program has (one size, the platform's), kept while the thread lives.
  static thread_local const platform::AlternateSignalStack installing_thread_stack;
  stack_t stack{};
  if (::sigaltstack(nullptr, &stack) != 0 || (stack.ss_flags & SS_DISABLE) != 0) {
    return std::unexpected(std::string("no alternate signal stack"));
  }

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // While the trace is written, another traced signal waits: one sent from
  // outside until the program ends, and a fault inside the handler ends it at
  // once by its default action.
  sigemptyset(&action.sa_mask);
  for (int signal : kTracedSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kTracedSignals) {
    if (::sigaction(signal, &action, nullptr) != 0) return std::unexpected(std::strerror(errno));
  }
  return {};
}

}  // namespace parlaneo::desktop
