// How long the LAN lock of the application state is held while a record of a
// million direct receipts is read at a start, receptions are recorded, the
// LAN service starts again with the receipts held, and every receipt is
// copied. A second thread takes the lock without pause (through the peers'
// accessor, which allocates nothing) and keeps the longest wait of each
// phase. For comparison, the same thread waits on a plain mutex while a
// million receipts are copied under it, as the state once copied them for
// every fold, and takes the lock alone for a second: on a busy machine a take
// is also paused by the scheduler, which is no wait for the lock.
//
// Usage: bench_receipt_lock [RECEIPTS] [RUNS] (1000000, 3); the record is
// written into a fresh folder in TMPDIR (/dev/shm when unset).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "null_host.h"
#include "transfers/lan_reception.h"
#include "transfers/receipt_record.h"

namespace {

namespace fs = std::filesystem;
using namespace parlaneo::desktop;
using Clock = std::chrono::steady_clock;

std::string sha_of(std::size_t n) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%zx", n);
  std::string sha(64, '0');
  const std::string tail(digits);
  sha.replace(sha.size() - tail.size(), tail.size(), tail);
  return sha;
}

// The longest single look-up while a phase runs, in microseconds.
class Prober {
 public:
  explicit Prober(const AppState& st) : st_(st), thread_([this] { run(); }) {}
  ~Prober() {
    stop_ = true;
    thread_.join();
  }
  // Takes the state's LAN lock, or waits on `plain` when given.
  void begin(std::mutex* plain) {
    plain_.store(plain);
    longest_.store(0);
  }
  // The longest wait since `begin`, once the one under way has ended.
  double longest_ms() const {
    const long long seen = probes_.load();
    while (probes_.load() < seen + 2) std::this_thread::yield();
    return static_cast<double>(longest_.load()) / 1000.0;
  }

 private:
  void run() {
    while (!stop_) {
      const auto start = Clock::now();
      if (std::mutex* plain = plain_.load()) {
        std::lock_guard lock(*plain);
      } else {
        // The LAN lock alone, without the look-up's own allocation.
        (void)st_.with_lan_peers([](const auto& peers) { return peers.size(); });
      }
      const auto took =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      long long seen = longest_.load();
      while (took > seen && !longest_.compare_exchange_weak(seen, took)) {
      }
      ++probes_;
    }
  }

  const AppState& st_;
  std::atomic<bool> stop_{false};
  std::atomic<std::mutex*> plain_{nullptr};
  std::atomic<long long> longest_{0};
  std::atomic<long long> probes_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path data = fs::path(tmp ? tmp : "/dev/shm") / "bench-receipt-lock";
  fs::remove_all(data);
  fs::create_directories(data);

  Receipts seeded;
  for (std::size_t n = 0; n < count; ++n) {
    seeded.emplace_hint(seeded.end(), sha_of(n),
                        "/home/user/Downloads/Parlaneo/photo-" + std::to_string(n) + ".jpg");
  }
  std::ofstream(data / "direct_received.json", std::ios::binary) << direct_received_json(seeded);
  std::printf("%zu receipts, record %.1f MB in %s\n", count,
              static_cast<double>(fs::file_size(data / "direct_received.json")) / 1e6,
              data.c_str());

  const char* phases[] = {"nothing but the lock taken for 1 s (the machine's own pauses)",
                          "start: record read into empty memory", "10,000 receptions recorded",
                          "start again: record read over the receipts held",
                          "copy of every receipt",
                          "before: a copy of every receipt under one plain mutex"};
  std::vector<std::vector<double>> longest(std::size(phases));
  std::vector<std::vector<double>> took(std::size(phases));
  for (int run = 0; run < runs; ++run) {
    fs::remove(data / "direct_received.journal");
    auto st = std::make_shared<AppState>(std::make_shared<bench::NullHost>(data), nullptr,
                                         ClientConfig{});
    Prober prober(*st);
    std::mutex plain;
    for (std::size_t phase = 0; phase < std::size(phases); ++phase) {
      prober.begin(phase == 5 ? &plain : nullptr);
      const auto start = Clock::now();
      switch (phase) {
        case 0:
          std::this_thread::sleep_for(std::chrono::seconds(1));
          break;
        case 1:
        case 3:
          merge_direct_received_file(st);
          break;
        case 2:
          for (std::size_t n = count; n < count + 10'000; ++n) {
            parlaneo::lan::LanReceived received;
            received.name = "new-" + std::to_string(n);
            received.path = "/home/user/Downloads/Parlaneo/" + received.name;
            received.sha256 = sha_of(n);
            on_lan_receive_complete(st, std::move(received));
          }
          wait_for_direct_receipts();
          break;
        case 4:
          (void)st->direct_received_snapshot();
          break;
        case 5: {
          std::lock_guard lock(plain);
          Receipts copy = seeded;
          (void)copy;
        } break;
      }
      took[phase].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      longest[phase].push_back(prober.longest_ms());
    }
  }
  for (std::size_t phase = 0; phase < std::size(phases); ++phase) {
    auto& l = longest[phase];
    auto& t = took[phase];
    std::sort(l.begin(), l.end());
    std::sort(t.begin(), t.end());
    std::printf("%-52s longest wait %8.2f ms (runs %.2f to %.2f), phase %8.1f ms\n",
                phases[phase], l[l.size() / 2], l.front(), l.back(), t[t.size() / 2]);
  }
  fs::remove_all(data);
  return 0;
}
