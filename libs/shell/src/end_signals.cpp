// The watch of the ending signals (end_signals.h). The handler only notes the
// first signal and writes its number into a pipe; a thread of its own reads
// it there and hands it to the program, so that the program's end runs
// outside the handler and even while the main loop does not answer.
#include "end_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "parlaneo/common/threads.h"

namespace parlaneo::shell {

namespace {

std::atomic<bool> watching{false};
// The first signal that came, or 0.
std::atomic<int> first_signal{0};
// The pipe's end that the handler writes the first signal's number into.
int wake_fd = -1;

// Only async-signal-safe calls here.
void on_end_signal(int signal) {
  const int saved_errno = errno;
  int none = 0;
  if (!first_signal.compare_exchange_strong(none, signal)) end_by_signal(signal);
  const unsigned char number = static_cast<unsigned char>(signal);
  while (::write(wake_fd, &number, 1) < 0 && errno == EINTR) {
  }
  errno = saved_errno;
}

}  // namespace

// Async-signal-safe: the handler of a second signal calls it.
void end_by_signal(int signal) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // Inside its own handler the signal is blocked: it is let through, and the
  // default action ends the process here.
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached for a signal whose default is to end
}

void watch_end_signals(std::function<void(int signal)> first) {
  if (watching.exchange(true)) throw std::logic_error("the ending signals are watched already");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    watching = false;
    throw std::system_error(errno, std::system_category(), "pipe2");
  }
  wake_fd = fds[1];
  const int read_fd = fds[0];
  try {
    common::Threads::process().start_detached("signals", [read_fd, first = std::move(first)] {
      unsigned char number = 0;
      ssize_t got;
      while ((got = ::read(read_fd, &number, 1)) < 0 && errno == EINTR) {
      }
      if (got == 1) first(number);
    });
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    wake_fd = -1;
    watching = false;
    throw;
  }
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  // The handler runs on whichever thread the signal finds; the call it
  // interrupted there goes on.
  action.sa_flags = SA_RESTART;
  for (int signal : kEndSignals) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      throw std::system_error(errno, std::system_category(), "sigaction");
    }
  }
}

}  // namespace parlaneo::shell
