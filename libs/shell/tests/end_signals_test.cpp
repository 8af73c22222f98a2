// SIGTERM, SIGINT and SIGHUP once watched: the first reaches the program on a
// thread of its own instead of ending the process, a second ends the process
// at once while the program's own end is still under way, and the program
// ends by the signal it was given. The watch lasts as long as its process, so
// each case runs in a process of its own.
#include "end_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace parlaneo::shell {
namespace {

class EndSignals : public ::testing::Test {
 protected:
  // A fresh process for each case rather than a fork of this one, whose
  // earlier tests may have started threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A child that still runs after this long is stuck: it says so by its exit
// code instead of hanging the test.
constexpr auto kStuck = std::chrono::seconds(60);
constexpr int kStuckCode = 2;

// Exits with the signal the program was handed, when it was handed over on
// another thread than the one the program runs on; 1 otherwise.
[[noreturn]] void report_first_signal(int sent) {
  std::promise<std::pair<int, std::thread::id>> handed;
  watch_end_signals([&](int signal) { handed.set_value({signal, std::this_thread::get_id()}); });
  ::kill(::getpid(), sent);
  auto got = handed.get_future();
  if (got.wait_for(kStuck) != std::future_status::ready) ::_exit(kStuckCode);
  const auto [signal, thread] = got.get();
  ::_exit(thread != std::this_thread::get_id() ? signal : 1);
}

TEST_F(EndSignals, TheFirstGoesToTheProgramOnAThreadOfItsOwn) {
  for (int signal : kEndSignals) {
    SCOPED_TRACE(::sigabbrev_np(signal));
    EXPECT_EXIT(report_first_signal(signal), ::testing::ExitedWithCode(signal), "");
  }
}

// The program's end never comes: the second signal ends the process.
[[noreturn]] void stuck_after(int first, int second) {
  std::promise<void> handed;
  watch_end_signals([&](int) {
    handed.set_value();
    std::promise<void>().get_future().wait();
  });
  ::kill(::getpid(), first);
  if (handed.get_future().wait_for(kStuck) != std::future_status::ready) ::_exit(kStuckCode);
  ::kill(::getpid(), second);
  std::promise<void>().get_future().wait_for(kStuck);
  ::_exit(kStuckCode);
}

TEST_F(EndSignals, ASecondEndsTheProcessAtOnce) {
  const struct {
    int first;
    int second;
  } cases[] = {
      {SIGTERM, SIGTERM}, {SIGINT, SIGINT}, {SIGHUP, SIGHUP}, {SIGINT, SIGTERM}, {SIGTERM, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(::sigabbrev_np(c.first)) + " then " + ::sigabbrev_np(c.second));
    EXPECT_EXIT(stuck_after(c.first, c.second), ::testing::KilledBySignal(c.second), "");
  }
}

// The program's own end after the first signal: its parent sees an end by
// that signal, though the signal is still watched.
[[noreturn]] void end_after(int sent) {
  std::promise<int> handed;
  watch_end_signals([&](int signal) { handed.set_value(signal); });
  ::kill(::getpid(), sent);
  auto got = handed.get_future();
  if (got.wait_for(kStuck) != std::future_status::ready) ::_exit(kStuckCode);
  end_by_signal(got.get());
}

TEST_F(EndSignals, TheProgramEndsByTheSignalItWasHanded) {
  for (int signal : kEndSignals) {
    SCOPED_TRACE(::sigabbrev_np(signal));
    EXPECT_EXIT(end_after(signal), ::testing::KilledBySignal(signal), "");
  }
}

}  // namespace
}  // namespace parlaneo::shell
