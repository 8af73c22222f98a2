// The trace of a fatal signal: the line's text, and real programs that fault,
// abort or are killed leaving the line and a backtrace in the day's log file
// before they end by the same signal.
#include "core/crash_trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/logging.h"
#include "core/runtime.h"
#include "parlaneo/platform/testing.h"

namespace parlaneo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::TempDir;
using platform::testing::read_text;


// Builds the string from the count that format_crash_line returns, so the buffer needs no
// terminating zero. 512 bytes hold each line of the table below whole; a longer one would be cut.
std::string line_of(std::int64_t seconds, long micros, int signal, bool has_address,
                    std::uintptr_t address, long thread) {
  char out[512];
  return {out, format_crash_line(out, seconds, micros, signal, has_address, address, thread)};
}

TEST(CrashLine, NamesTheSignalTheAddressAndTheThreadAfterAUtcTimeStamp) {
  struct Case {
    const char* name;
    std::int64_t seconds;
    long micros;
    int signal;
    bool has_address;
    std::uintptr_t address;
    const char* expected;
  };
  // Microseconds are padded to six digits (7 gives .000007), while the address is plain
  // hexadecimal without padding, and null still prints as 0x0. The dates cover a leap day in a
  // century year, the last second of a year and a time beyond 32-bit seconds. An unknown signal
  // keeps its number but has no description after it: "(64)".
  const Case cases[] = {
      {"fault with address at the epoch", 0, 0, SIGSEGV, true, 0xec889e08,
       "1970-01-01T00:00:00.000000Z ERROR parlaneo_desktop::crash: 程序因信号 SIGSEGV "
       "(11，非法内存访问) 终止，地址 0xec889e08，线程 42；调用栈："},
      {"null address", 951782400, 7, SIGSEGV, true, 0,
       "2000-02-29T00:00:00.000007Z ERROR parlaneo_desktop::crash: 程序因信号 SIGSEGV "
       "(11，非法内存访问) 终止，地址 0x0，线程 42；调用栈："},
      {"abort, no address, last microsecond of a year", 946684799, 999999, SIGABRT, false, 0,
       "1999-12-31T23:59:59.999999Z ERROR parlaneo_desktop::crash: 程序因信号 SIGABRT "
       "(6，程序中止) 终止，线程 42；调用栈："},
      {"bus error past 2038", 4102444800, 500000, SIGBUS, true, 0x7fffffffffff,
       "2100-01-01T00:00:00.500000Z ERROR parlaneo_desktop::crash: 程序因信号 SIGBUS "
       "(7，总线错误) 终止，地址 0x7fffffffffff，线程 42；调用栈："},
      {"arithmetic", 1709208000, 123456, SIGFPE, true, 0x401000,
       "2024-02-29T12:00:00.123456Z ERROR parlaneo_desktop::crash: 程序因信号 SIGFPE "
       "(8，算术错误) 终止，地址 0x401000，线程 42；调用栈："},
      {"illegal instruction", 1751284800, 1, SIGILL, true, 0x1,
       "2025-06-30T12:00:00.000001Z ERROR parlaneo_desktop::crash: 程序因信号 SIGILL "
       "(4，非法指令) 终止，地址 0x1，线程 42；调用栈："},
      {"a signal it does not know", 86399, 0, 64, false, 0,
       "1970-01-01T23:59:59.000000Z ERROR parlaneo_desktop::crash: 程序因信号 未知信号 "
       "(64) 终止，线程 42；调用栈："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_of(c.seconds, c.micros, c.signal, c.has_address, c.address, 42), c.expected);
  }
}

TEST(CrashLine, IsCutAtTheEndOfItsBuffer) {
  const std::string whole = line_of(0, 0, SIGSEGV, true, 0xdead, 7);
  // The whole line is longer than 64 bytes, so each of these sizes cuts it. Size 0 must write
  // nothing, 16 ends inside the time, and 27 ends right after the Z of the time stamp.
  for (std::size_t size : {0u, 1u, 16u, 27u, 64u}) {
    SCOPED_TRACE(size);
    // The eight extra bytes are a guard: format_crash_line is told only about the first `size`
    // bytes, so a '#' that changed means a write past the end.
    std::vector<char> out(size + 8, '#');
    const std::size_t written =
        format_crash_line({out.data(), size}, 0, 0, SIGSEGV, true, 0xdead, 7);
    EXPECT_EQ(written, size);
    EXPECT_EQ(std::string(out.data(), written), whole.substr(0, size));
    EXPECT_EQ(std::string(out.data() + size, 8), "########");
  }
}

TEST(CrashLine, DatesMatchTheLogFileNames) {
  // Pairs on both sides of midnight: 951868799 is the last second of 2000-02-29 and 951868800 the
  // first of March. For -1 the day must be rounded down; plain integer division gives day 0 and so
  // 1970-01-01.
  for (std::int64_t seconds : {0LL, 86399LL, 86400LL, 951868799LL, 951868800LL, 1735689599LL,
                               1735689600LL, 4102444800LL, -1LL}) {
    SCOPED_TRACE(seconds);
    // Exactly the ten characters of YYYY-MM-DD with no room for a terminating zero, which is why
    // the strings below are built with an explicit length.
    char date[10];
    format_utc_date(date, seconds);
    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    if (seconds < 0) {
      EXPECT_EQ(std::string(date, 10), "1969-12-31");
    } else {
      EXPECT_EQ("parlaneo.log." + std::string(date, 10), log_file_name(time));
    }
  }
}

// Runs `crash` in a child process that installed the trace (for `day`) into
// `dir`; answers the wait status.
int run_child(const fs::path& dir, const std::function<void()>& crash,
              std::chrono::system_clock::time_point day = std::chrono::system_clock::now()) {
  // The crash has to happen in a process of its own, because the test program must survive to look
  // at the wait status and the log.
  const pid_t child = ::fork();
  if (child == 0) {
    // Without a core limit of zero each crash could leave a core file behind. The limit does not
    // change the signal that the parent sees.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // Exit codes 90 (trace not installed) and 91 (the crash returned) tell the two failures apart;
    // the raw wait status then prints as 23040 or 23296. _exit skips the exit handlers and
    // buffered output inherited from the parent.
    if (!install_crash_trace(dir, day)) ::_exit(90);
    crash();
    ::_exit(91);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// Recurses until the stack runs out (long before the depth could be reached).
[[gnu::noinline]] int overflow_stack(volatile char* previous, std::uint64_t depth) {
  // Each level takes at least 4096 bytes, so a stack of 8 MiB is used up in fewer than 2048 calls.
  // Being volatile, the array and its accesses cannot be optimized away.
  volatile char frame[4096];
  frame[0] = previous ? previous[0] : 1;
  if (depth == 0) return frame[0];
  // The addition after the call keeps the frame in use, so the compiler cannot turn the recursion
  // into a loop that needs no stack.
  return overflow_stack(frame, depth - 1) + frame[0];
}

TEST(CrashTrace, EachFatalSignalLeavesItsLineAndABacktraceAndStillEndsTheProgram) {
  struct Case {
    const char* name;
    int signal;
    // Depends on where the signal came from, not on its number: the last case sends SIGSEGV with
    // kill, and its line must show no address, unlike a real fault.
    bool has_address;
    std::function<void()> crash;
  };
  const Case cases[] = {
      {"write through a null pointer", SIGSEGV, true,
       [] { *static_cast<volatile int*>(nullptr) = 1; }},
      {"stack overflow (traced on the alternate stack)", SIGSEGV, true,
       [] { overflow_stack(nullptr, UINT64_MAX); }},
      {"fault on another thread", SIGSEGV, true,
       [] { std::thread([] { *static_cast<volatile int*>(nullptr) = 1; }).join(); }},
      {"abort", SIGABRT, false, [] { std::abort(); }},
      {"read past the end of a mapped file", SIGBUS, true,
       [] {
         // mkstemp makes an empty file. Mapping a page of it succeeds, but touching that page,
         // which lies wholly beyond the end of the file, raises SIGBUS. The open descriptor keeps
         // the file usable after the unlink.
         char name[] = "/tmp/parlaneo-bus-XXXXXX";
         const int fd = ::mkstemp(name);
         ::unlink(name);
         auto* page =
             static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
         (void)page[0];
       }},
      {"integer division by zero", SIGFPE, true,
       [] {
         // Volatile operands keep the compiler from working out the division itself, so that it is
         // really executed and traps.
         volatile int numerator = 7;
         volatile int zero = 0;
         volatile int result = numerator / zero;
         (void)result;
       }},
      {"illegal instruction", SIGILL, true, [] { __builtin_trap(); }},
      {"killed by another process", SIGSEGV, false,
       [] {
         ::kill(::getpid(), SIGSEGV);
         ::pause();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so that a line left by an earlier crash cannot satisfy the checks of
    // a later one.
    TempDir dir;
    const int status = run_child(dir.path(), c.crash);
    // Fails when the child exited normally, which is how the codes 90 and 91 of run_child show up.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const std::string log = read_text(dir.path() / log_file_name(std::chrono::system_clock::now()));
    std::string name;
    for (const char* known : {"SIGSEGV", "SIGABRT", "SIGBUS", "SIGFPE", "SIGILL"}) {
      if (log.find(std::string("信号 ") + known) != std::string::npos) name = known;
    }
    // Indexed by signal number as Linux counts on x86 and ARM: 4, 6, 7, 8 and 11 have names.
    // Another numbering would need another table.
    const char* expected_name[] = {"",        "",       "",       "", "SIGILL", "",
                                   "SIGABRT", "SIGBUS", "SIGFPE", "", "",       "SIGSEGV"};
    EXPECT_EQ(name, expected_name[c.signal]) << log;
    // The time stamp takes 27 characters and a space follows, so the level starts at offset 28 of
    // the file; nothing may stand before the line.
    EXPECT_EQ(log.find("ERROR parlaneo_desktop::crash: "), 28u) << log;
    EXPECT_EQ(log.find("，地址 0x") != std::string::npos, c.has_address) << log;
    // One line, then the frames, each naming the binary or library it is in.
    const auto first_end = log.find('\n');
    ASSERT_NE(first_end, std::string::npos) << log;
    const std::string frames = log.substr(first_end + 1);
    EXPECT_NE(frames.find("crash_trace_test("), std::string::npos) << log;
    // Searching from the end of the first line finds a second header, which would mean that the
    // handler ran again for the same crash.
    EXPECT_EQ(log.find("ERROR", first_end), std::string::npos) << "traced twice: " << log;
  }
}

// Every thread the program starts has an alternate stack: one that overflows
// its own stack is traced like the thread that installed the handler. The
// parent never starts these threads; each child starts its own.
TEST(CrashTrace, AStackOverflowOnAThreadOfTheProgramIsTraced) {
  const auto overflow = [] { overflow_stack(nullptr, UINT64_MAX); };
  struct Case {
    const char* name;
    std::function<void()> crash;
  };
  const Case cases[] = {
      {"runtime worker",
       [&] {
         // Fork copies only the calling thread, so a pool already running in the parent would have
         // no workers here. The pause loop keeps the child's first thread alive; were it to
         // return, run_child would exit with 91, perhaps before the overflow.
         asio::post(Runtime::get().workers(), overflow);
         for (;;) ::pause();
       }},
      {"blocking pool",
       [&] {
         Runtime::get().threads().post(overflow);
         for (;;) ::pause();
       }},
      {"dedicated thread", [&] { Runtime::get().threads().start("overflow", overflow).join(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const int status = run_child(dir.path(), c.crash);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string log = read_text(dir.path() / log_file_name(std::chrono::system_clock::now()));
    EXPECT_NE(log.find("ERROR parlaneo_desktop::crash: 程序因信号 SIGSEGV"), std::string::npos)
        << "no trace: " << log;
  }
}

// The state of a process and the signals it blocks, as /proc shows them.
struct ProcessState {
  // Stays '?' when the status file cannot be read, for instance because the process is gone; the
  // waiting loop then simply tries again.
  char state = '?';
  std::uint64_t blocked = 0;
};

ProcessState process_state(pid_t pid) {
  ProcessState out;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("State:")) {
      // Position 6 is just past "State:"; from "State:\tS (sleeping)" this takes the S.
      const auto at = line.find_first_not_of(" \t", 6);
      if (at != std::string::npos) out.state = line[at];
    } else if (line.starts_with("SigBlk:")) {
      // The mask is hexadecimal with bit n-1 standing for signal n: a thread that blocks only
      // SIGABRT (6) shows 0x20.
      out.blocked = std::stoull(line.substr(7), nullptr, 16);
    }
  }
  return out;
}

// A fatal signal that reaches the thread while it writes the trace ends the
// program: the trace is finished and the program ends by the signal it was
// tracing, never hanging in the handler. The log is a FIFO kept full, so that
// the handler waits in its first write until the second signal has been sent.
TEST(CrashTrace, AFatalSignalDuringTheTraceEndsTheProgram) {
  struct Case {
    const char* name;
    std::function<void()> crash;
    // The signal the program must end by, whatever arrives during the trace.
    int traced;
    int during;  // sent from outside while the trace is written
  };
  const Case cases[] = {
      {"abort, then SIGSEGV", [] { std::abort(); }, SIGABRT, SIGSEGV},
      {"a fault, then SIGBUS, which comes first when both wait", [] {
         *static_cast<volatile int*>(nullptr) = 1;
       }, SIGSEGV, SIGBUS},
  };
  // Longer than any trace takes on a busy machine; reaching it means a hang.
  constexpr auto kHang = 60s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto day = std::chrono::system_clock::now();
    const fs::path log = dir.path() / log_file_name(day);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    // The reading end has to be open before the child starts: opening a FIFO for writing without a
    // reader blocks, or fails at once with O_NONBLOCK. Non-blocking reads also let the parent
    // drain it without getting stuck.
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const pid_t child = ::fork();
    if (child == 0) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      if (!install_crash_trace(dir.path(), day)) ::_exit(90);
      // A separate open, so that O_NONBLOCK applies to the filler alone and not to the descriptor
      // used for the trace.
      const int filler = ::open(log.c_str(), O_WRONLY | O_NONBLOCK);
      const char block[4096] = {};
      // Writes of up to 4096 bytes go into a pipe whole or not at all. Halving the size down to 1
      // therefore closes the last gap, and not even a single byte fits when the loop ends.
      for (std::size_t size = sizeof block; size > 0; size /= 2) {
        while (::write(filler, block, size) > 0) {
        }
      }
      ::close(filler);
      c.crash();
      ::_exit(91);
    }
    ASSERT_GT(child, 0);

    // In the handler: waiting in its write, with the traced signal blocked.
    const std::uint64_t traced_bit = std::uint64_t{1} << (c.traced - 1);
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    bool in_handler = false;
    while (!in_handler && std::chrono::steady_clock::now() < deadline) {
      const ProcessState now = process_state(child);
      // Both conditions are needed: the child may also sleep before it crashes, and a blocked
      // signal alone does not show that the handler has reached its write.
      in_handler = now.state == 'S' && (now.blocked & traced_bit) != 0;
      if (!in_handler) std::this_thread::sleep_for(1ms);
    }
    if (in_handler) ::kill(child, c.during);

    // Read what the handler writes until the child ends.
    std::string written;
    int status = 0;
    bool ended = false;
    while (in_handler && !ended && std::chrono::steady_clock::now() < deadline) {
      // The timeout of 100 ms makes the loop look at the child and the deadline again even when no
      // data comes.
      pollfd ready{reader, POLLIN, 0};
      ::poll(&ready, 1, 100);
      char buffer[65536];
      for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) written.append(buffer, n);
      ended = ::waitpid(child, &status, WNOHANG) == child;
    }
    // Clean up before the assertions below: a failed ASSERT leaves the test at once and would
    // otherwise leave a hanging child and an open descriptor behind.
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ::close(reader);
    ASSERT_TRUE(in_handler) << "the child never waited in the handler";
    ASSERT_TRUE(ended) << "the program hung in the handler";
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.traced);
    // Skips the zero bytes of the filler. If nothing else was read, find_first_not_of gives npos,
    // which substr would refuse with an exception; the min turns it into an empty trace.
    const std::string trace = written.substr(std::min(written.find_first_not_of('\0'), written.size()));
    EXPECT_NE(trace.find("ERROR parlaneo_desktop::crash: "), std::string::npos) << trace;
    EXPECT_EQ(trace.find("ERROR", trace.find('\n')), std::string::npos) << "traced twice: " << trace;
    EXPECT_NE(trace.find("crash_trace_test("), std::string::npos) << "no backtrace: " << trace;
  }
}

TEST(CrashTrace, ATraceOnALaterDayGoesToThatDaysFile) {
  TempDir dir;
  // The trace is installed as if three days ago, so the handler must work out the date when the
  // signal arrives instead of using the file of the installation day.
  const auto installed = std::chrono::system_clock::now() - std::chrono::days(3);
  const int status = run_child(
      dir.path(), [] { std::abort(); }, installed);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_EQ(read_text(dir.path() / log_file_name(installed)), "");
  EXPECT_NE(read_text(dir.path() / log_file_name(std::chrono::system_clock::now())).find("SIGABRT"),
            std::string::npos);
}

TEST(CrashTrace, AFolderThatCannotHoldTheLogIsRefused) {
  TempDir dir;
  const fs::path file = dir.path() / "plain-file";
  std::ofstream(file) << "x";
  // A plain file cannot have a folder below it, and a name of 5000 characters is longer than Linux
  // allows for a path.
  EXPECT_FALSE(install_crash_trace(file / "logs"));
  EXPECT_FALSE(install_crash_trace(dir.path() / std::string(5000, 'd')));
}

}  // namespace
}  // namespace parlaneo::desktop
