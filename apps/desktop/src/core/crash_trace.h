// A trace of a fatal signal in the program's log. On SIGSEGV, SIGABRT, SIGBUS,
// SIGFPE or SIGILL the handler appends one log line (the signal, its meaning,
// the faulting address, the thread) and the backtrace of the thread that
// received it to the day's log file, and then lets the signal end the program
// as it would have ended without the handler.
//
// Only the first fatal signal is traced. While the trace is written every
// traced signal is blocked: a fault inside the handler ends the program at
// once by its default action, and a signal sent from outside waits until the
// trace is done and then ends the program by its default action too. Another
// thread that faults meanwhile waits for the first to end the program.
//
// Everything the handler needs is made ready when it is installed: the open
// log file, the folder's path for a new day's file, an alternate stack for the
// installing thread and the unwinder. The handler itself only calls
// clock_gettime, open, write, backtrace, backtrace_symbols_fd, sigaction,
// raise and pthread_sigmask, and allocates nothing.
//
// A thread that overflowed its own stack is traced only when it has an
// alternate stack. Every thread the program starts makes one at its start
// (platform::AlternateSignalStack, of one size for all): the installing
// thread; the threads of the thread facility, which are the runtime's
// workers, the blocking pool's threads and the dedicated threads (a LAN
// connection's own thread, read-ahead, writing, hashing, the mDNS daemon,
// the LAN browse loop, the answering of later starts on the same data
// folder); the thread that builds the application context; and the thread
// that restarts the program after an update (platform::replace_program).
// Threads that GTK, GLib and WebKit start have none: a stack overflow on one
// of those ends the program without a trace.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace parlaneo::desktop {

// The signals that leave a trace.
inline constexpr int kTracedSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Installs the handlers for the log files in `log_dir` (the folder the log
// writer uses), opening the file of the day of `now`; a trace written on a
// later day goes to that day's file. The alternate stack serves the calling
// thread. The error is the reason nothing was installed.
std::expected<void, std::string> install_crash_trace(
    const std::filesystem::path& log_dir,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The first line of a trace, without its line end, written into `out`
// (allocation-free; cut at the end of `out`): the log line's UTC time stamp,
// "ERROR parlaneo_desktop::crash:" and the text. `fault_address` is printed
// when `has_address` (signals raised by the processor, not by kill).
// Answers the number of bytes written.
std::size_t format_crash_line(std::span<char> out, std::int64_t unix_seconds, long micros,
                              int signal, bool has_address, std::uintptr_t fault_address,
                              long thread);

// "YYYY-MM-DD" of the UTC day holding the time, into `out` (10 bytes).
void format_utc_date(std::span<char, 10> out, std::int64_t unix_seconds);

}  // namespace parlaneo::desktop
