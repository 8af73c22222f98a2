// A receiver listening on loopback with recording callbacks, and a sender identity, for
// end-to-end tests of one-file transfers.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <mutex>

#include "inbound.h"
#include "lan_fixture.h"
#include "parlaneo/lan/listen.h"
#include "parlaneo/lan/send.h"

namespace parlaneo::lan::testing {

inline constexpr char kSenderId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr char kReceiverId[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

// What the callbacks reported; they may run on several connections' threads at once.
struct Recorded {
  std::mutex mutex;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> progress;
  std::vector<LanReceived> complete;
  std::vector<std::pair<std::string, std::string>> failed;
};

inline std::string sha256_hex(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return common::to_hex(digest);
}

// The two ways a file goes, for tests that run each case both ways: read, or written and
// hashed, by the connection's own thread (the program's sizes, for a small file), and
// through the stage threads beside it.
struct FileWay {
  const char* what;
  LanTuning tuning;
};
inline std::vector<FileWay> both_ways() {
  LanTuning staged;
  staged.inline_file_bytes = 0;
  return {{"by the connection's own thread", LanTuning{}}, {"through the stages", staged}};
}

// One inbound connection outside any accept loop, with bounds of its own and held among
// no strangers.
inline asio::awaitable<LanResult<void>> handle_inbound_connection(tcp::socket stream,
                                                                  LanListenConfig config) {
  auto bounds = std::make_shared<detail::ConnectionBounds>(config.limits);
  return detail::inbound_connection(std::move(stream), std::move(config), std::move(bounds),
                                    nullptr);
}

class TransferTest : public ::testing::Test {
 public:
  asio::io_context io;
  common::testing::TestCa ca;
  DirectIdentity sender = make_identity(ca, 31, kSenderId, "Alice PC");
  DirectIdentity receiver = make_identity(ca, 32, kReceiverId, "Bob");
  TempDir receive_dir;
  TempDir send_dir;
  std::shared_ptr<Recorded> events = std::make_shared<Recorded>();
  bool accept_offers = true;
  // The sizes both sides use: the program's, unless a test sets others.
  LanTuning tuning;

  LanListenConfig listen_config() {
    LanListenConfig config;
    config.identity = receiver;
    config.ca_pub = ca.pub_hex();
    config.account = uuid(kAccount);
    config.receive_dir = receive_dir.path() / "inbox";
    config.tuning = tuning;
    const bool accept = accept_offers;
    config.accept = std::make_shared<const AcceptPolicy>(
        [accept](const PeerIdentity& p, const Offer& o) { return accept && accept_all_offers(p, o); });
    auto ev = events;
    config.on_progress = std::make_shared<const ReceiveProgress>(
        [ev](const std::string& n, std::uint64_t a, std::uint64_t b) {
          std::lock_guard lock(ev->mutex);
          ev->progress.emplace_back(n, a, b);
        });
    config.on_complete = std::make_shared<const ReceiveComplete>([ev](LanReceived r) {
      std::lock_guard lock(ev->mutex);
      ev->complete.push_back(r);
    });
    config.on_failed =
        std::make_shared<const ReceiveFailed>([ev](const std::string& n, const std::string& e) {
          std::lock_guard lock(ev->mutex);
          ev->failed.emplace_back(n, e);
        });
    return config;
  }

  // Starts the accept loop; returns its address. stop() ends it.
  tcp::endpoint start_listener(LanListenConfig config) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto endpoint = acceptor.local_endpoint();
    stop_ = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    spawn_void(io, [](tcp::acceptor a, LanListenConfig c,
                      std::shared_ptr<asio::steady_timer> stop) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await (accept_loop(std::move(a), std::move(c)) ||
                stop->async_wait(asio::as_tuple(asio::use_awaitable)));
    }(std::move(acceptor), std::move(config), stop_));
    return endpoint;
  }
  void stop_listener() {
    // Also ends a wait that has not started yet.
    if (stop_) stop_->expires_at(asio::steady_timer::time_point::min());
  }

  OutgoingFile write_file(const std::string& name, const std::string& content) {
    const auto path = send_dir.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return {name, path, sha256_hex(content), content.size()};
  }

  // Sends one file to `to` and stops the listener afterwards.
  LanResult<PeerIdentity> send(tcp::endpoint to, OutgoingFile file,
                               std::vector<std::pair<std::uint64_t, std::uint64_t>>* progress = nullptr,
                               LanLimits limits = {}) {
    auto result = spawn(io,
                        [](TransferTest* t, tcp::endpoint to, OutgoingFile file,
                           std::vector<std::pair<std::uint64_t, std::uint64_t>>* progress,
                           LanLimits limits) -> asio::awaitable<LanResult<PeerIdentity>> {
                          auto r = co_await send_file_to_peer(
                              to, t->sender, t->ca.pub_hex(), uuid(kAccount), std::move(file),
                              [progress](std::uint64_t a, std::uint64_t b) {
                                if (progress) progress->emplace_back(a, b);
                              },
                              limits, t->tuning);
                          t->stop_listener();
                          co_return r;
                        }(this, to, std::move(file), progress, limits));
    io.restart();
    io.run();
    return std::move(result->value());
  }

  std::vector<std::string> stored_files() const {
    std::vector<std::string> names;
    const auto inbox = receive_dir.path() / "inbox";
    if (!std::filesystem::exists(inbox)) return names;
    for (const auto& e : std::filesystem::directory_iterator(inbox))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::shared_ptr<asio::steady_timer> stop_;
};

}  // namespace parlaneo::lan::testing
