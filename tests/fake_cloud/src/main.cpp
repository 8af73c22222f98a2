// fake-cloud: the test server as a program, for trying the client by hand.
// Listens on 127.0.0.1 unless `--address` names another local address (tests
// that run it inside a network namespace of their own). Prints its base URL
// on the first line of standard output, logs requests (with tokens and other
// secrets in query strings cut to their first 6 characters and "…"), e-mail
// codes and notification-channel traffic on standard error, takes push,
// sign-in and share commands and slow-downs of chosen requests on standard
// input (below), and serves until standard input closes or the process is
// killed.
// A line that comes again and again (the login screen's QR poll, the
// notification channel's ping) is printed once, then its count (see
// terminal_lines.h); warnings and errors are always printed.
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
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "parlaneo/fake_cloud/fake_cloud.h"
#include "terminal_lines.h"

namespace {

// Hands the lines of the log to the terminal's sink through a LineFolder;
// a count line carries the time it is printed.
class FoldingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FoldingSink(std::shared_ptr<spdlog::sinks::sink> terminal)
      : terminal_(std::move(terminal)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    for (const auto& line : folder_.take(text, msg.time, msg.level <= spdlog::level::info)) {
      spdlog::details::log_msg shown(msg.time, msg.source, msg.logger_name, msg.level, line);
      terminal_->log(shown);
    }
  }
  void flush_() override { terminal_->flush(); }

 private:
  std::shared_ptr<spdlog::sinks::sink> terminal_;
  parlaneo::fake_cloud::LineFolder folder_;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  std::string address = "127.0.0.1";
  std::string data_dir;
  bool bench = false;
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
    } else if (arg == "--bench") {
      bench = true;
    } else {
      std::cerr << "usage: fake-cloud [--port N] [--address IP] [--data DIR] [--bench]\n";
      return 2;
    }
  }
  spdlog::register_logger(std::make_shared<spdlog::logger>(
      "fake-cloud",
      std::make_shared<FoldingSink>(std::make_shared<spdlog::sinks::stderr_color_sink_mt>())));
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
    // Lines on standard input drive the notification channel, sign-ins and shares:
    //   push EMAIL TEXT          sends TEXT to the account's open channels
    //   push-device DEVICE TEXT  sends TEXT to the open channels of one device
    //   close-ws EMAIL           ends the account's channels with a close frame
    //   confirm-qr EMAIL         confirms the newest QR sign-in for that account
    //                            (an unknown address gets a new account)
    //   slow METHOD PATH MS      every matching request (PATH ending in '*' is a
    //                            prefix) waits MS milliseconds before its answer
    //   clear-faults             ends every slow-down
    //   expire-share CODE        makes the share link with that code expired
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string verb, email, text;
      words >> verb >> email;
      std::getline(words >> std::ws, text);
      if (verb == "push-device") {
        cloud.push_to_device(email, text);
        continue;
      }
      if (verb == "slow") {
        std::istringstream rest(text);
        std::string path;
        long long ms = -1;
        if (!(rest >> path >> ms) || ms < 0) {
          std::cerr << "fake-cloud: slow METHOD PATH MS\n";
          continue;
        }
        parlaneo::fake_cloud::FakeCloud::Fault fault;
        fault.kind = parlaneo::fake_cloud::FakeCloud::Fault::slow;
        fault.delay = std::chrono::milliseconds(ms);
        fault.times = 0;
        cloud.inject(email, path, fault);
        continue;
      }
      if (verb == "clear-faults") {
        cloud.clear_faults();
        continue;
      }
      if (verb == "expire-share") {
        if (cloud.expire_share(email)) std::cerr << "fake-cloud: share " << email << " expired\n";
        else std::cerr << "fake-cloud: no share with the code " << email << "\n";
        continue;
      }
      auto* account = cloud.find_account(email);
      if (verb == "confirm-qr" && email.find('@') != std::string::npos) {
        auto qr_id = cloud.last_qr_id();
        if (!qr_id) {
          std::cerr << "fake-cloud: no QR sign-in is pending\n";
          continue;
        }
        if (!account) account = &cloud.add_account(email, "");
        cloud.confirm_qr(*qr_id, account->id);
        std::cerr << "fake-cloud: QR sign-in confirmed for " << email << "\n";
        continue;
      }
      if (!account) continue;
      if (verb == "push") cloud.push(account->id, text);
      if (verb == "close-ws") cloud.close_ws(account->id);
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-cloud: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
