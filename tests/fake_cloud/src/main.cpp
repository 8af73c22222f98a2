// fake-cloud: the test server as a program, for trying the client by hand.
// Listens on 127.0.0.1 unless `--address` names another local address (tests
// that run it inside a network namespace of their own). Prints its base URL
// on the first line of standard output, logs requests (with tokens and other
// secrets in query strings cut to their first 6 characters and "…"), e-mail
// codes and notification-channel traffic on standard error, takes push,
// sign-in and share commands and slow-downs of chosen requests on standard
// input (terminal_commands.h), and serves until standard input closes or the
// process is killed.
// A line that comes again and again (the login screen's QR poll, the
// notification channel's ping) is printed once, then its count, 3 s after it
// last came (--count-after MS sets that while; see terminal_lines.h);
// warnings and errors are always printed.
// With --data DIR its accounts, sessions, devices, drive, shares and transfers
// are kept in DIR (made when missing) and found again by the next start;
// without it they last as long as the process.
// With --bench it also makes an account for benchmarks, prints
// "session ACCOUNT_ID ACCESS_TOKEN REFRESH_TOKEN" on the second line, and keeps
// no request bodies.
#include <malloc.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "parlaneo/fake_cloud/fake_cloud.h"
#include "terminal_commands.h"
#include "terminal_lines.h"

namespace {

// Hands the lines of the log to the terminal's sink through a LineFolder;
// a count line carries the time it is printed. A thread of its own prints a
// run's count once its line has stayed away for the quiet while.
class FoldingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FoldingSink(std::shared_ptr<spdlog::sinks::sink> terminal, std::chrono::milliseconds quiet)
      : terminal_(std::move(terminal)), folder_(quiet), timer_([this] { print_counts(); }) {}
  ~FoldingSink() override {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    timer_.join();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    show(folder_.take(text, msg.time, msg.level <= spdlog::level::info), msg);
    wake_.notify_all();
  }
  void flush_() override { terminal_->flush(); }

 private:
  void show(const std::vector<std::string>& lines, const spdlog::details::log_msg& msg) {
    for (const auto& line : lines) {
      spdlog::details::log_msg shown(msg.time, msg.source, msg.logger_name, msg.level, line);
      terminal_->log(shown);
    }
  }

  // Waits for the next count that is due, prints it, and so on until the end.
  void print_counts() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
      if (auto due = folder_.next_report()) {
        wake_.wait_until(lock, *due);
      } else {
        wake_.wait(lock);
      }
      if (ending_) break;
      const auto now = std::chrono::system_clock::now();
      const auto lines = folder_.idle(now);
      if (lines.empty()) continue;
      show(lines, spdlog::details::log_msg(now, {}, "fake-cloud", spdlog::level::info, {}));
      terminal_->flush();
    }
  }

  std::shared_ptr<spdlog::sinks::sink> terminal_;
  parlaneo::fake_cloud::LineFolder folder_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::thread timer_;  // last: it starts once the rest is made
};

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  std::string address = "127.0.0.1";
  std::string data_dir;
  bool bench = false;
  auto count_after = parlaneo::fake_cloud::LineFolder::kQuiet;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      std::string_view value = argv[++i];
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc{} || end != value.data() + value.size() || port > 65535) {
        std::cerr << "fake-cloud: bad port: " << value << "\n";
        return 2;
      }
    } else if (arg == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (arg == "--data" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (arg == "--count-after" && i + 1 < argc) {
      std::string_view value = argv[++i];
      unsigned ms = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec != std::errc{} || end != value.data() + value.size()) {
        std::cerr << "fake-cloud: bad milliseconds: " << value << "\n";
        return 2;
      }
      count_after = std::chrono::milliseconds(ms);
    } else if (arg == "--bench") {
      bench = true;
    } else {
      std::cerr << "usage: fake-cloud [--port N] [--address IP] [--data DIR] [--count-after MS] "
                   "[--bench]\n";
      return 2;
    }
  }
  spdlog::register_logger(std::make_shared<spdlog::logger>(
      "fake-cloud",
      std::make_shared<FoldingSink>(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(),
                                    count_after)));
  try {
    parlaneo::fake_cloud::FakeCloud cloud(parlaneo::fake_cloud::FakeCloud::Options{
        static_cast<std::uint16_t>(port), address, data_dir});
    std::cout << cloud.base_url() << std::endl;
    if (bench) {
      // Request bodies of many megabytes come and go: keep their memory for the next
      // one instead of mapping, faulting in and unmapping it each time.
      ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
      ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
      cloud.record_bodies(false);
      auto& account = cloud.add_account("bench@example.com", "bench");
      std::cout << "session " << account.id << " " << cloud.issue_access_token(account.id) << " "
                << cloud.issue_refresh_token(account.id) << std::endl;
    }
    // Lines on standard input drive the notification channel, sign-ins, slowed
    // requests and shares (terminal_commands.h); each gets its answer.
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream answer(parlaneo::fake_cloud::run_terminal_command(cloud, line));
      for (std::string shown; std::getline(answer, shown);)
        std::cerr << "fake-cloud: " << shown << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-cloud: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
