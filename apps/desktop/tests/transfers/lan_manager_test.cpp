// The LAN direct side of the desktop core: choosing delivery targets, applying
// discovery events to the peer map, the receipts file, and, inside a private
// network namespace, two LAN services that find each other and deliver a file,
// and a service that stops with its goodbye when its generation ends.
#include "transfers/lan_manager.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/logging.h"
#include "core/setup.h"
#include "core/starters.h"
#include "netns.h"
#include "parlaneo/fake_cloud/fake_cloud.h"
#include "parlaneo/lan/channel.h"
#include "parlaneo/lan/handshake.h"
#include "test_support.h"
#include "transfers/send_job.h"
#include "transfers/shared_device_list.h"

namespace parlaneo::desktop {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using testing::ScopedEnv;
using testing::TempDir;

// Why multicast tests cannot run (set once by main, before any thread starts).
std::optional<std::string> g_no_private_network;

// Keeps the messages of the LAN manager's log and lets a test await one.
class LogCapture final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(lines_mutex_);
    return seen_.wait_for(
        lock, limit, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  std::size_t count(const std::string& line) {
    std::lock_guard lock(lines_mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::size_t count_starting(const std::string& prefix) {
    std::lock_guard lock(lines_mutex_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  // The newest line starting with `prefix`; empty when none was written.
  std::string last_starting(const std::string& prefix) {
    std::lock_guard lock(lines_mutex_);
    auto found = std::find_if(lines_.rbegin(), lines_.rend(),
                              [&](const std::string& l) { return l.starts_with(prefix); });
    return found == lines_.rend() ? std::string() : *found;
  }
  // Waits until `line` has been written more than `before` times.
  bool wait_for_more(const std::string& line, std::size_t before,
                     std::chrono::milliseconds limit = 10s) {
    return wait_for_more_matching([&](const std::string& l) { return l == line; }, before, limit);
  }
  // Waits until lines starting with `prefix` have been written more than
  // `before` times.
  bool wait_for_more_starting(const std::string& prefix, std::size_t before,
                              std::chrono::milliseconds limit = 10s) {
    return wait_for_more_matching([&](const std::string& l) { return l.starts_with(prefix); },
                                  before, limit);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    seen_.notify_all();
  }
  void flush_() override {}

 private:
  template <typename Match>
  bool wait_for_more_matching(Match match, std::size_t before, std::chrono::milliseconds limit) {
    std::unique_lock lock(lines_mutex_);
    return seen_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), match)) > before;
    });
  }

  std::mutex lines_mutex_;
  std::condition_variable seen_;
  std::vector<std::string> lines_;
};

std::shared_ptr<LogCapture> g_log = std::make_shared<LogCapture>();

// Checks `done` every 20 ms until it holds or the time runs out.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The outcome of a task that uses what the test owns. One that never comes fails the
// test and ends the program at once: the task would go on using what the test frees.
template <typename T>
T await_or_abort(std::future<T>& outcome, const char* what,
                 std::chrono::seconds limit = 120s) {
  if (outcome.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what;
    std::abort();
  }
  return outcome.get();
}

AppStatePtr plain_state(AppHandle host = nullptr) {
  return std::make_shared<AppState>(std::move(host), nullptr,
                                    ClientConfig{"http://127.0.0.1:1", Uuid::random_v4(), "box"});
}

std::map<std::string, PeerAddr> peers_of(const AppStatePtr& st) {
  return st->with_lan_peers([](const auto& peers) { return peers; });
}

const std::string kType(kLanServiceType);

// ---- Delivery targets ---------------------------------------------------------

TEST(CollectPeerAddrs, PicksListedDevicesHeldInThePeerMap) {
  const Uuid own = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  const Uuid b = *Uuid::parse("00000000-0000-4000-8000-00000000000b");
  const Uuid c = *Uuid::parse("00000000-0000-4000-8000-00000000000c");
  const Uuid upper = *Uuid::parse("00000000-0000-4000-8000-0000000000AA");
  const PeerAddr at_b(make_address("10.0.0.2"), 4001);
  const PeerAddr at_c(make_address("fe80::1%1"), 4002);
  const PeerAddr at_c_plain(make_address("fe80::1"), 4002);
  const PeerAddr at_own(make_address("10.0.0.1"), 4000);
  const std::map<std::string, PeerAddr> peers = {
      {own.to_string(), at_own},
      {b.to_string(), at_b},
      {c.to_string(), at_c},
      // Announced in capitals: never the form a device is looked up by.
      {"00000000-0000-4000-8000-0000000000AA", at_b},
  };
  struct Case {
    const char* what;
    std::vector<Uuid> listed;
    std::vector<LanTarget> want;
  };
  const Case cases[] = {
      {"server order kept, own device skipped",
       {c, own, b},
       {{c.to_string(), at_c_plain}, {b.to_string(), at_b}}},
      {"only this device", {own}, {}},
      {"listed but not on the network",
       {upper, *Uuid::parse("00000000-0000-4000-8000-0000000000ff")},
       {}},
      {"nothing listed", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect_peer_addrs(c.listed, own, peers), c.want) << c.what;
  }
  const auto ipv6 = collect_peer_addrs({c}, own, peers);
  ASSERT_EQ(ipv6.size(), 1u);
  EXPECT_EQ(ipv6[0].addr.address().to_v6().scope_id(), 0u) << "scope is dropped";
}

// ---- Announcement names and discovery events ----------------------------------

TEST(LanNames, InstanceAndHostFollowTheCertificatesDeviceId) {
  struct Case {
    const char* device_id;
    const char* instance;
    const char* host;
  };
  const Case cases[] = {
      {"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9", "dev-0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9",
       "pl-0a1b2c3d4e5f40718293a4b5c6d7e8f9.local."},
      {"0a1b2c3d4e5f40718293a4b5c6d7e8f9", "dev-0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9",
       "pl-0a1b2c3d4e5f40718293a4b5c6d7e8f9.local."},
      {"not a uuid", "dev-00000000-0000-0000-0000-000000000000",
       "pl-00000000000000000000000000000000.local."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lan_instance_name(c.device_id), c.instance) << c.device_id;
    EXPECT_EQ(lan_host_name(c.device_id), c.host) << c.device_id;
  }
}

mdns::BrowseEvent resolved(std::string instance, std::vector<std::string> addresses,
                           std::uint16_t port, std::string type = kType) {
  mdns::ResolvedService s;
  s.instance_name = instance;
  s.service_type = type;
  s.full_name = instance + "." + type;
  for (const auto& a : addresses) s.addresses.push_back(make_address(a));
  s.port = port;
  return mdns::Resolved{s};
}

mdns::BrowseEvent removed(const std::string& instance) {
  return mdns::Removed{kType, instance + "." + kType};
}

TEST(ApplyBrowseEvent, KeepsOnlyDevicesOfThisProgram) {
  const std::string id = "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9";
  const std::string upper = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
  using Peers = std::map<std::string, PeerAddr>;
  const PeerAddr first(make_address("10.0.0.2"), 4001);
  const PeerAddr second(make_address("10.0.0.3"), 4002);
  struct Case {
    const char* what;
    std::vector<mdns::BrowseEvent> events;
    Peers want;
  };
  const Case cases[] = {
      {"resolved device", {resolved("dev-" + id, {"10.0.0.2"}, 4001)}, {{id, first}}},
      {"stored under the text as announced",
       {resolved("dev-" + upper, {"10.0.0.2"}, 4001)},
       {{upper, first}}},
      {"latest address and port win",
       {resolved("dev-" + id, {"10.0.0.2"}, 4001), resolved("dev-" + id, {"10.0.0.3"}, 4002)},
       {{id, second}}},
      {"not a UUID after dev-", {resolved("dev-laptop", {"10.0.0.2"}, 4001)}, {}},
      {"bare dev-", {resolved("dev-", {"10.0.0.2"}, 4001)}, {}},
      {"another prefix", {resolved("pc-" + id, {"10.0.0.2"}, 4001)}, {}},
      {"another service type",
       {resolved("dev-" + id, {"10.0.0.2"}, 4001, "_other._tcp.local.")},
       {}},
      {"no address keeps the older entry",
       {resolved("dev-" + id, {"10.0.0.2"}, 4001), resolved("dev-" + id, {}, 4002)},
       {{id, first}}},
      {"removed", {resolved("dev-" + id, {"10.0.0.2"}, 4001), removed("dev-" + id)}, {}},
      {"removed under a text that is not a UUID", {removed("dev-laptop")}, {}},
      {"other events change nothing",
       {resolved("dev-" + id, {"10.0.0.2"}, 4001), mdns::SearchStarted{kType},
        mdns::ServiceFound{kType, "dev-" + id + "." + kType}, mdns::SearchStopped{kType}},
       {{id, first}}},
  };
  for (const auto& c : cases) {
    auto st = plain_state();
    for (const auto& e : c.events) apply_browse_event(*st, e);
    EXPECT_EQ(peers_of(st), c.want) << c.what;
  }

  // A removal event takes an entry out whatever text follows "dev-".
  auto st = plain_state();
  st->set_lan_peer("laptop", first);
  apply_browse_event(*st, removed("dev-laptop"));
  EXPECT_TRUE(peers_of(st).empty());
}

// ---- Inside a private network namespace -------------------------------------------

// Devices of one account, signed in against the in-process fake cloud on loopback.
class CloudDevices : public ::testing::Test {
 protected:
  void SetUp() override { account_ = &cloud_.add_account("me@example.com", "pw"); }

  // A signed-in device of the account with its certificate and key, listed by the server.
  struct Device {
    std::unique_ptr<TempDir> data = std::make_unique<TempDir>();
    std::shared_ptr<testing::RecordingHost> host;
    AppStatePtr st;
    Uuid id;
  };

  // `listed`: whether the server names it among the account's devices.
  Device device(const std::string& name, bool listed_by_server = true) {
    Device d;
    d.id = Uuid::random_v4();
    DeviceKey key{};
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    const std::string pub = device_pub_key_hex(key);
    const auto issued =
        cloud_.issue_cert(*account_, d.id.to_string(), name, pub, common::now_unix_secs());
    common::DeviceCert cert{
        {issued.device_id, issued.user_id, issued.name, issued.pub_key, issued.issued_at},
        issued.sig};
    fake_cloud::FakeCloud::Device listed;
    listed.id = d.id.to_string();
    listed.name = name;
    listed.platform = "linux";
    listed.pub_key = pub;
    listed.online = true;
    if (listed_by_server) cloud_.add_device(account_->id, listed);

    d.host = std::make_shared<testing::RecordingHost>(d.data->path());
    auto http = create_http_client();
    EXPECT_TRUE(http);
    d.st = std::make_shared<AppState>(d.host, http ? *http : nullptr,
                                      ClientConfig{cloud_.base_url(), d.id, name});
    Session s;
    s.access_token = cloud_.issue_access_token(account_->id);
    s.refresh_token = cloud_.issue_refresh_token(account_->id);
    s.user.id = *Uuid::parse(account_->id);
    s.user.email = account_->email;
    s.ca_pub = account_->ca_pub_hex;
    s.device_cert = cert;
    block_on(d.st->set_session(s));
    d.st->set_direct_identity(check_local_identity(key, cert), account_->ca_pub_hex);
    return d;
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  fake_cloud::FakeCloud cloud_;
  fake_cloud::FakeCloud::Account* account_ = nullptr;
};

// The threads of a stand-in peer on loopback and their end. The peer's loop runs on
// strand() until the stop() timer fires; end() fires it, waits for the loop and joins
// the pool, so that no work of the peer (a reception it began, a connection it holds)
// outlives what that work uses. The owner calls end() first in its destructor, while
// its own members still stand.
class PeerPool {
 public:
  explicit PeerPool(std::size_t threads) : pool_(threads) {}
  ~PeerPool() { end(); }
  PeerPool(const PeerPool&) = delete;
  PeerPool& operator=(const PeerPool&) = delete;

  boost::asio::thread_pool& pool() { return pool_; }
  // Where the loop and the stop timer run, so that the two never meet on two threads.
  const boost::asio::strand<boost::asio::thread_pool::executor_type>& strand() const {
    return strand_;
  }
  // Fires when the peer is to stop; a wait that begins later ends at once.
  const std::shared_ptr<boost::asio::steady_timer>& stop() const { return stop_; }
  void run(awaitable<void> loop) {
    loop_ = boost::asio::co_spawn(strand_, std::move(loop), boost::asio::use_future);
  }
  void end() {
    if (ended_) return;
    ended_ = true;
    boost::asio::post(strand_, [stop = stop_] {
      stop->expires_at(boost::asio::steady_timer::time_point::min());
    });
    if (loop_.valid()) loop_.wait();
    pool_.join();
  }

 private:
  boost::asio::thread_pool pool_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand_ =
      boost::asio::make_strand(pool_);
  std::shared_ptr<boost::asio::steady_timer> stop_ = std::make_shared<boost::asio::steady_timer>(
      strand_, boost::asio::steady_timer::time_point::max());
  std::future<void> loop_;
  bool ended_ = false;
};

// A device's LAN listener on loopback, on threads of its own, until the object goes;
// it counts the offers it hears.
class Listening {
 public:
  // `bound`: the device's bound on another device's connections at once. `before_report`,
  // when given, runs on a reception's thread once its file is in place, before the device
  // reports the file and confirms it to the sender.
  Listening(const AppStatePtr& st, std::size_t bound, std::function<void()> before_report = {}) {
    auto [identity, ca] = st->direct_identity();
    auto config = make_lan_listen_config(st, *identity, *ca);
    config.limits.connections_per_device = bound;
    auto offers = offers_;
    config.accept = std::make_shared<const lan::AcceptPolicy>(
        [offers](const lan::PeerIdentity&, const lan::Offer&) {
          ++*offers;
          return true;
        });
    if (before_report) {
      config.on_complete = std::make_shared<const lan::ReceiveComplete>(
          [before_report, report = config.on_complete](lan::LanReceived received) {
            before_report();
            (*report)(std::move(received));
          });
    }
    boost::asio::ip::tcp::acceptor acceptor(threads_.pool(),
                                            {boost::asio::ip::address_v4::loopback(), 0});
    addr_ = PeerAddr(acceptor.local_endpoint().address(), acceptor.local_endpoint().port());
    threads_.run([](boost::asio::ip::tcp::acceptor acceptor, lan::LanListenConfig config,
                    std::shared_ptr<boost::asio::steady_timer> stop) -> awaitable<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      co_await (lan::accept_loop(std::move(acceptor), std::move(config)) ||
                stop->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    }(std::move(acceptor), std::move(config), threads_.stop()));
  }
  // Stops listening, then waits for the receptions it began: each runs on a thread of
  // its own and ends on a strand of the pool, so the pool must outlive them.
  ~Listening() { threads_.end(); }

  PeerAddr addr() const { return addr_; }
  int offers() const { return *offers_; }

 private:
  PeerPool threads_{2};
  std::shared_ptr<std::atomic<int>> offers_ = std::make_shared<std::atomic<int>>(0);
  PeerAddr addr_;
};

// An address that takes connections and answers nothing: it counts them and runs
// `on_accept` as each arrives; it holds them open until the object goes.
class SilentAddress {
 public:
  explicit SilentAddress(std::function<void()> on_accept = {}) {
    const auto local = acceptor_.local_endpoint();
    addr_ = PeerAddr(local.address(), local.port());
    threads_.stop()->async_wait([this](boost::system::error_code) {
      acceptor_.close();
      held_.clear();
    });
    accept(std::move(on_accept));
  }
  ~SilentAddress() { threads_.end(); }

  PeerAddr addr() const { return addr_; }
  int accepted() const { return accepted_; }

 private:
  void accept(std::function<void()> on_accept) {
    acceptor_.async_accept(
        [this, on_accept = std::move(on_accept)](boost::system::error_code ec,
                                                 boost::asio::ip::tcp::socket socket) mutable {
          if (ec) return;
          ++accepted_;
          if (on_accept) on_accept();
          held_.push_back(std::move(socket));
          accept(std::move(on_accept));
        });
  }

  PeerPool threads_{1};  // one thread: the accepts and the close never meet
  boost::asio::ip::tcp::acceptor acceptor_{threads_.pool(),
                                           {boost::asio::ip::address_v4::loopback(), 0}};
  std::atomic<int> accepted_{0};
  std::vector<boost::asio::ip::tcp::socket> held_;
  PeerAddr addr_;
};

// Sends one file from `from` as `count` sends at once, as a dropped folder does; what
// each send returned.
std::vector<std::vector<std::string>> send_at_once(const AppStatePtr& from,
                                                   const std::filesystem::path& file,
                                                   const std::string& content, int count,
                                                   const Uuid& account) {
  std::vector<std::future<std::vector<std::string>>> sends;
  for (int i = 0; i < count; ++i) {
    sends.push_back(boost::asio::co_spawn(
        Runtime::get().workers(),
        lan_send_file(from, "job-" + std::to_string(i), "burst-" + std::to_string(i) + ".bin",
                      file, sha256_hex(content), content.size(), account),
        boost::asio::use_future));
  }
  std::vector<std::vector<std::string>> out;
  for (auto& sent : sends) out.push_back(await_or_abort(sent, "a send never ended"));
  return out;
}

std::size_t device_list_requests(const fake_cloud::FakeCloud& cloud) {
  std::size_t n = 0;
  for (const auto& r : cloud.requests()) n += r.method == "GET" && r.path == "/api/v1/devices";
  return n;
}

TEST_F(CloudDevices, LanSendFileGivesUpBeforeAnyConnection) {
  struct Case {
    const char* what;
    bool ca_key;
    bool list_fails;
    bool peer_known;  // the other device is in the peer map
    std::size_t list_requests;
  };
  const Case cases[] = {
      {"no CA key: nothing is asked", false, false, true, 0},
      {"device list fails", true, true, true, 1},
      {"no listed device on the network", true, false, false, 1},
  };
  for (const auto& c : cases) {
    Device a = device("Alice PC");
    Device b = device("Bob laptop");
    cloud_.clear_requests();
    cloud_.clear_faults();
    if (!c.ca_key) {
      auto [identity, ca] = a.st->direct_identity();
      a.st->set_direct_identity(identity, std::nullopt);
    }
    if (c.list_fails) cloud_.inject("GET", "/api/v1/devices", {.status = 500, .body = "down"});
    // A peer that is listed but unreachable would be tried and logged.
    if (c.peer_known) a.st->set_lan_peer(b.id.to_string(), PeerAddr(make_address("127.0.0.1"), 1));
    const std::size_t failures = g_log->count_starting("直传失败");
    EXPECT_TRUE(block_on(lan_send_file(a.st, "job", "a.txt", home_.path() / "a.txt",
                                       std::string(64, '0'), 1, *Uuid::parse(account_->id)))
                    .empty())
        << c.what;
    EXPECT_EQ(device_list_requests(cloud_), c.list_requests) << c.what;
    EXPECT_EQ(g_log->count_starting("直传失败"), failures) << c.what << ": nothing was tried";
  }
}

// A folder dropped onto the window sends every file at once. The receiving device
// refuses a device's connections beyond its bound; the sender keeps within it, so every
// file arrives directly, none refused.
TEST_F(CloudDevices, ABurstOfSendsToOneDeviceIsDeliveredInTurns) {
  Device a = device("Alice PC");
  Device b = device("Bob laptop");
  const std::string b_id = b.id.to_string();
  // B's bound on a device's connections: as many as a sender keeps open at once, the
  // tightest it may be.
  Listening listening(b.st, lan::LanLimits{}.sends_per_device);
  a.st->set_lan_peer(b_id, listening.addr());

  constexpr int kFiles = 24;
  const std::string content(20'000, 'f');
  const auto file = home_.path() / "burst.bin";
  std::ofstream(file, std::ios::binary) << content;
  const std::size_t failures = g_log->count_starting("直传失败");
  for (const auto& sent : send_at_once(a.st, file, content, kFiles, *Uuid::parse(account_->id))) {
    EXPECT_EQ(sent, std::vector<std::string>{b_id});
  }
  EXPECT_EQ(listening.offers(), kFiles);
  EXPECT_EQ(g_log->count_starting("直传失败"), failures);
  // The sends began together: they share the device list's answers.
  EXPECT_LT(device_list_requests(cloud_), static_cast<std::size_t>(kFiles));
}

// A reception runs on its own thread and ends on a strand of its listener's pool, so the
// listener waits for the receptions it began: here one is still reporting its file when
// the listener goes.
TEST_F(CloudDevices, AListenerOutlivesTheReceptionsItBegan) {
  Device a = device("Alice PC");
  Device b = device("Bob laptop");
  const std::string b_id = b.id.to_string();
  // Held by the receptions' settings as long as any of them runs.
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> running = held;
  // The reception says it reports, then goes on only once the listener no longer takes
  // connections.
  auto reporting = std::make_shared<std::promise<void>>();
  auto reported = reporting->get_future();
  auto at = std::make_shared<PeerAddr>();
  auto listening = std::make_unique<Listening>(
      b.st, lan::LanLimits{}.sends_per_device, [held = std::move(held), at, reporting] {
        reporting->set_value();
        const auto refused = [&] {
          boost::asio::io_context io;
          boost::asio::ip::tcp::socket socket(io);
          boost::system::error_code ec;
          socket.connect({at->address(), at->port()}, ec);
          return ec == boost::asio::error::connection_refused;
        };
        EXPECT_TRUE(eventually(refused)) << "the listener never stopped";
      });
  *at = listening->addr();
  a.st->set_lan_peer(b_id, listening->addr());

  const std::string content(20'000, 'r');
  const auto file = home_.path() / "reported.bin";
  std::ofstream(file, std::ios::binary) << content;
  auto sent = boost::asio::co_spawn(
      Runtime::get().workers(),
      lan_send_file(a.st, "job", "reported.bin", file, sha256_hex(content), content.size(),
                    *Uuid::parse(account_->id)),
      boost::asio::use_future);
  await_or_abort(reported, "the file was never reported");
  listening.reset();
  EXPECT_TRUE(running.expired()) << "a reception runs on after its listener went";
  EXPECT_EQ(await_or_abort(sent, "the send never ended"), std::vector<std::string>{b_id});
}

// While the file is hashed the sender connects early only to a device that the
// account's device list names. A device of the account that the server no longer lists
// (removed, say) but that the LAN service still knows at an address sees no connection
// at all, early or late, so it hears no offer and learns nothing of this device.
TEST_F(CloudDevices, ADeviceTheServerDoesNotListSeesNoConnection) {
  Device a = device("Alice PC");
  Device b = device("Bob laptop");
  Device c = device("Carol tablet", /*listed_by_server=*/false);
  const std::string b_id = b.id.to_string();
  const auto bound = lan::LanLimits{}.sends_per_device;
  Listening at_b(b.st, bound);
  // C's address counts every connection it takes.
  SilentAddress at_c;
  a.st->set_lan_peer(b_id, at_b.addr());
  a.st->set_lan_peer(c.id.to_string(), at_c.addr());

  constexpr int kFiles = 12;
  const std::string content(70'000, 'g');
  const auto file = home_.path() / "folder-file.bin";
  std::ofstream(file, std::ios::binary) << content;
  const std::size_t failures = g_log->count_starting("直传失败");
  for (const auto& sent : send_at_once(a.st, file, content, kFiles, *Uuid::parse(account_->id))) {
    EXPECT_EQ(sent, std::vector<std::string>{b_id});
  }
  EXPECT_EQ(at_b.offers(), kFiles);
  EXPECT_EQ(at_c.accepted(), 0) << "the unlisted device saw a connection";
  EXPECT_EQ(g_log->count_starting("直传失败"), failures);
}

// A send that finds every turn to a device taken by sends that hang there waits no longer
// than a data frame may take: the device counts as not reached for it, the failure is
// logged as any failed delivery, and the job archives the file on the server.
TEST_F(CloudDevices, ASendWithoutATurnInTimeGoesOnToTheCloud) {
  Device a = device("Alice PC");
  Device b = device("Bob laptop");
  const std::string b_id = b.id.to_string();

  // B's address takes every connection and answers nothing, until the test lets them go.
  boost::asio::io_context holding;
  boost::asio::ip::tcp::acceptor acceptor(holding, {boost::asio::ip::address_v4::loopback(), 0});
  a.st->set_lan_peer(
      b_id, PeerAddr(acceptor.local_endpoint().address(), acceptor.local_endpoint().port()));
  const std::size_t turns = lan::LanLimits{}.sends_per_device;
  std::vector<boost::asio::ip::tcp::socket> held;
  auto all_held = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < turns; ++i) held.push_back(acceptor.accept());
  });

  const std::string content(1'000, 'h');
  const auto file = home_.path() / "held.bin";
  std::ofstream(file, std::ios::binary) << content;
  const Uuid account = *Uuid::parse(account_->id);
  // The sends that take every turn and hang in their handshake.
  lan::LanLimits hanging;
  hanging.handshake_timeout = std::chrono::hours(1);
  std::vector<std::future<std::vector<std::string>>> holders;
  for (std::size_t i = 0; i < turns; ++i) {
    holders.push_back(boost::asio::co_spawn(
        Runtime::get().workers(),
        lan_send_file(a.st, "holder-" + std::to_string(i), "held.bin", file, sha256_hex(content),
                      content.size(), account, hanging),
        boost::asio::use_future));
  }
  ASSERT_EQ(all_held.wait_for(30s), std::future_status::ready);
  all_held.get();

  lan::LanLimits quick;
  quick.send_frame_timeout = 50ms;
  SendJob job;
  job.job_id = "job-late";
  job.path = file.string();
  job.send_to_devices = true;
  DirectSender direct = lan_direct_sender(quick);
  auto late = boost::asio::co_spawn(Runtime::get().workers(),
                                    run_send_job(a.st, job, std::move(direct), UploadOptions{}),
                                    boost::asio::use_future);
  const bool ended = late.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the send waits for a turn without end";
  if (ended) {
    EXPECT_EQ(g_log->count("直传失败，忽略 device=" + b_id + " error=协议错误: 连接超时"), 1u);
    std::optional<nlohmann::json> completion;
    for (const auto& [name, payload] : a.host->events()) {
      auto parsed = nlohmann::json::parse(payload);
      if (name == "send-complete" && parsed["job_id"] == "job-late") completion = parsed;
    }
    ASSERT_TRUE(completion) << "the job did not go on to the cloud";
    EXPECT_FALSE(completion->contains("direct"));
    EXPECT_TRUE((*completion)["transfer_id"].is_string());
  }

  // The hanging sends end once their connections go.
  for (auto& socket : held) socket.close();
  for (auto& holder : holders) {
    ASSERT_EQ(holder.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(holder.get().empty());
  }
  if (!ended) late.wait();
}

// A device that takes every offer and confirms it at once, then reads the file slowly: a
// read of at most 64 KiB every 16 ms on each connection (some 4 MiB/s), with a small
// receive buffer, so that a sender moves bytes to it for seconds. It counts the
// connections it secured.
class SlowReceiver {
 public:
  explicit SlowReceiver(const AppStatePtr& st) {
    auto [identity, ca] = st->direct_identity();
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(threads_.pool());
    const tcp::endpoint at(boost::asio::ip::address_v4::loopback(), 0);
    acceptor.open(at.protocol());
    acceptor.set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
    acceptor.bind(at);
    acceptor.listen();
    addr_ = PeerAddr(acceptor.local_endpoint().address(), acceptor.local_endpoint().port());
    const auto account = *common::parse_uuid(identity->cert.body.user_id);
    threads_.run(
        [](tcp::acceptor acceptor, DirectIdentity identity, std::string ca, common::Uuid account,
           std::shared_ptr<std::atomic<int>> secured,
           std::shared_ptr<boost::asio::steady_timer> stop) -> awaitable<void> {
          using namespace boost::asio::experimental::awaitable_operators;
          for (;;) {
            auto accepted =
                co_await (acceptor.async_accept(boost::asio::use_awaitable) ||
                          stop->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
            if (accepted.index() != 0) co_return;
            boost::asio::co_spawn(
                acceptor.get_executor(),
                serve(std::move(std::get<0>(accepted)), identity, ca, account, secured, stop),
                boost::asio::detached);
          }
        }(std::move(acceptor), *identity, *ca, account, secured_, threads_.stop()));
  }
  ~SlowReceiver() { threads_.end(); }

  PeerAddr addr() const { return addr_; }
  int secured() const { return *secured_; }

 private:
  static awaitable<void> serve(boost::asio::ip::tcp::socket socket, DirectIdentity identity,
                               std::string ca, common::Uuid account,
                               std::shared_ptr<std::atomic<int>> secured,
                               std::shared_ptr<boost::asio::steady_timer> stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await lan::responder_handshake(std::move(socket), identity, ca, account);
    if (!outcome) co_return;
    ++*secured;
    lan::SecureChannel& channel = outcome->channel;
    if (!co_await lan::read_msg(channel)) co_return;
    (void)co_await lan::write_msg(channel, lan::Accept{});
    (void)co_await lan::write_msg(channel, lan::Done{});
    std::vector<char> buffer(64 * 1024);
    boost::asio::steady_timer pace(co_await boost::asio::this_coro::executor);
    for (;;) {
      auto read = co_await (
          channel.stream().async_read_some(boost::asio::buffer(buffer),
                                           boost::asio::as_tuple(boost::asio::use_awaitable)) ||
          stop->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
      if (read.index() != 0 || std::get<0>(std::get<0>(read))) co_return;
      pace.expires_after(16ms);
      co_await pace.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  PeerPool threads_{1};  // one thread: the stop and the connections never meet
  std::shared_ptr<std::atomic<int>> secured_ = std::make_shared<std::atomic<int>>(0);
  PeerAddr addr_;
};

// A send that finds every turn to a device taken waits for one as long as the device's
// running sends move bytes, though each of them runs for longer than its wait may last
// without headway: a burst of large files is delivered directly, in turns, none through
// the cloud.
TEST_F(CloudDevices, ASendWaitsForATurnWhileTheDevicesSendsMoveBytes) {
  Device a = device("Alice PC");
  Device b = device("Bob laptop");
  const std::string b_id = b.id.to_string();
  SlowReceiver slow(b.st);
  a.st->set_lan_peer(b_id, slow.addr());
  const Uuid account = *Uuid::parse(account_->id);
  lan::LanLimits limits;
  limits.send_frame_timeout = 1s;
  // Each of these moves bytes for some 3 seconds, three times the limit.
  const std::string large(12 << 20, 'l');
  const auto large_file = home_.path() / "large.bin";
  std::ofstream(large_file, std::ios::binary) << large;
  const std::string small = "small";
  const auto small_file = home_.path() / "small.bin";
  std::ofstream(small_file, std::ios::binary) << small;
  const std::size_t failures = g_log->count_starting("直传失败");

  const std::size_t turns = lan::LanLimits{}.sends_per_device;
  std::vector<std::future<std::vector<std::string>>> sends;
  for (std::size_t i = 0; i < turns; ++i) {
    sends.push_back(boost::asio::co_spawn(
        Runtime::get().workers(),
        lan_send_file(a.st, "large-" + std::to_string(i), "large.bin", large_file,
                      sha256_hex(large), large.size(), account, limits),
        boost::asio::use_future));
  }
  ASSERT_TRUE(eventually([&] { return slow.secured() == static_cast<int>(turns); }))
      << "the large files never took every turn";
  sends.push_back(
      boost::asio::co_spawn(Runtime::get().workers(),
                            lan_send_file(a.st, "late", "small.bin", small_file, sha256_hex(small),
                                          small.size(), account, limits),
                            boost::asio::use_future));
  for (auto& sent : sends)
    EXPECT_EQ(await_or_abort(sent, "a send never ended"), std::vector<std::string>{b_id});
  EXPECT_EQ(g_log->count_starting("直传失败"), failures);
}

// While the file is hashed the sender connects only to the first device of the list that
// the account's last answer gave: a host announced as a device that no list has named
// never hears from it (the handshake's certificate would tell it who this device and its
// user are), not even before the first answer, and a later device of the list is
// connected when the job reaches it, so that its turn never stands idle meanwhile.
TEST_F(CloudDevices, EarlyConnectionsGoOnlyToTheFirstDeviceTheLastListNamed) {
  Device a = device("Alice PC");
  const Uuid b = Uuid::random_v4();
  const Uuid c = Uuid::random_v4();
  const Uuid d = Uuid::random_v4();
  const std::string b_failed = "直传失败，忽略 device=" + b.to_string();
  // For each connection D takes, how many deliveries to B had failed by then.
  std::mutex mutex;
  std::vector<std::size_t> b_failures_when_d_connected;
  SilentAddress at_b;
  SilentAddress at_c;
  SilentAddress at_d([&] {
    std::lock_guard lock(mutex);
    b_failures_when_d_connected.push_back(g_log->count_starting(b_failed));
  });
  a.st->set_lan_peer(b.to_string(), at_b.addr());
  a.st->set_lan_peer(c.to_string(), at_c.addr());
  a.st->set_lan_peer(d.to_string(), at_d.addr());
  std::vector<DeviceInfoC> listed;
  for (const Uuid& id : {a.id, b, d}) listed.push_back(DeviceInfoC{.id = id});
  SharedDeviceList::Fetch fetch = [listed]() -> awaitable<ApiResult<std::vector<DeviceInfoC>>> {
    co_return listed;
  };
  // B and D never answer: each delivery fails at the handshake, and the job goes on.
  lan::LanLimits limits;
  limits.handshake_timeout = 300ms;
  const std::string content = "content";
  const auto file = home_.path() / "a.txt";
  std::ofstream(file, std::ios::binary) << content;
  const std::size_t b_failures = g_log->count_starting(b_failed);

  for (const bool answered_before : {false, true}) {
    SCOPED_TRACE(answered_before ? "a list answered before" : "the first send");
    LanDelivery delivery(a.st, *Uuid::parse(account_->id), limits, fetch);
    if (answered_before) {
      EXPECT_TRUE(eventually([&] { return at_b.accepted() == 2; }))
          << "the first device heard nothing while the file was hashed";
    }
    EXPECT_TRUE(
        block_on(delivery.deliver("job", "a.txt", file, sha256_hex(content), content.size()))
            .empty());
  }
  EXPECT_EQ(at_c.accepted(), 0) << "a device that no list named was connected";
  EXPECT_EQ(at_b.accepted(), 2) << "one connection to B for each send";
  std::lock_guard lock(mutex);
  EXPECT_EQ(b_failures_when_d_connected, (std::vector<std::size_t>{b_failures + 1, b_failures + 2}))
      << "D was connected before the job was done with B";
}

// The last list names the device to connect to early only while it is as fresh as the
// session's view of the account: once the notification channel has opened since that
// list was asked, the sender waits for a fresh one, so that a device removed from the
// account meanwhile hears nothing from this one, and connects early to the first device
// the fresh list names.
TEST_F(CloudDevices, AfterTheChannelOpensAgainEarlyConnectionsWaitForAFreshList) {
  Device a = device("Alice PC");
  const Uuid b = Uuid::random_v4();
  const Uuid d = Uuid::random_v4();
  SilentAddress at_b;
  SilentAddress at_d;
  a.st->set_lan_peer(b.to_string(), at_b.addr());
  a.st->set_lan_peer(d.to_string(), at_d.addr());
  // The account's devices as the server lists them, and how often it was asked.
  auto listed = std::make_shared<std::vector<DeviceInfoC>>(
      std::vector<DeviceInfoC>{DeviceInfoC{.id = a.id}, DeviceInfoC{.id = b}});
  auto asked = std::make_shared<std::atomic<int>>(0);
  SharedDeviceList::Fetch fetch = [listed,
                                   asked]() -> awaitable<ApiResult<std::vector<DeviceInfoC>>> {
    ++*asked;
    co_return *listed;
  };
  // B and D never answer: each delivery fails at the handshake.
  lan::LanLimits limits;
  limits.handshake_timeout = 300ms;
  const std::string content = "content";
  const auto file = home_.path() / "a.txt";
  std::ofstream(file, std::ios::binary) << content;
  const Uuid account = *Uuid::parse(account_->id);
  const auto deliver = [&] {
    LanDelivery delivery(a.st, account, limits, fetch);
    EXPECT_TRUE(
        block_on(delivery.deliver("job", "a.txt", file, sha256_hex(content), content.size()))
            .empty());
  };

  deliver();
  EXPECT_TRUE(eventually([&] { return at_b.accepted() == 1; }));
  // B leaves the account; the channel opens again, as after a lost connection.
  *listed = {DeviceInfoC{.id = a.id}, DeviceInfoC{.id = d}};
  a.st->ws_opened_at.store(std::chrono::steady_clock::now());
  deliver();
  EXPECT_EQ(asked->load(), 2) << "the list asked before the channel opened was used again";
  EXPECT_TRUE(eventually([&] { return at_d.accepted() == 1; }));
  EXPECT_EQ(at_b.accepted(), 1) << "a device the fresh list no longer names was connected";
}

// An exception ends the waits that depend on it: one that ends the device list's step
// ends the delivery with nothing delivered, and one that ends a device's delivery (here
// the progress event's emission throws), early connection or not, counts that device as
// not reached; each is logged as a failed delivery and the job goes on.
TEST_F(CloudDevices, AnExceptionCountsAsADeliveryThatFailed) {
  Device a = device("Alice PC");
  Device b = device("Bob laptop");
  Device d = device("Dan desktop");
  const auto bound = lan::LanLimits{}.sends_per_device;
  Listening at_b(b.st, bound);
  Listening at_d(d.st, bound);
  a.st->set_lan_peer(b.id.to_string(), at_b.addr());
  a.st->set_lan_peer(d.id.to_string(), at_d.addr());
  const Uuid account = *Uuid::parse(account_->id);
  const std::string content(70'000, 'x');
  const auto file = home_.path() / "x.bin";
  std::ofstream(file, std::ios::binary) << content;
  auto deliver = [&](LanDelivery& delivery) {
    auto sent = boost::asio::co_spawn(
        Runtime::get().workers(),
        delivery.deliver("job", "x.bin", file, sha256_hex(content), content.size()),
        boost::asio::use_future);
    return await_or_abort(sent, "the delivery waits without end", 60s);
  };

  const std::string list_failed = "直传失败，忽略 error=the list broke";
  const std::size_t list_failures = g_log->count(list_failed);
  {
    LanDelivery delivery(a.st, account, {}, []() -> awaitable<ApiResult<std::vector<DeviceInfoC>>> {
      throw std::runtime_error("the list broke");
      co_return std::vector<DeviceInfoC>{};
    });
    EXPECT_TRUE(deliver(delivery).empty());
  }
  EXPECT_EQ(g_log->count(list_failed), list_failures + 1);

  a.host->on_event = [](std::string_view name, const std::string&) {
    if (name == "send-progress") throw std::runtime_error("the event broke");
  };
  const std::string b_failed =
      "直传失败，忽略 device=" + b.id.to_string() + " error=the event broke";
  const std::string d_failed =
      "直传失败，忽略 device=" + d.id.to_string() + " error=the event broke";
  const std::size_t b_failures = g_log->count(b_failed);
  const std::size_t d_failures = g_log->count(d_failed);
  // The first send connects to B once its list is in; the second before, on that list.
  for (int send = 1; send <= 2; ++send) {
    SCOPED_TRACE(send);
    LanDelivery delivery(a.st, account);
    EXPECT_TRUE(deliver(delivery).empty());
    EXPECT_EQ(g_log->count(b_failed), b_failures + send);
    EXPECT_EQ(g_log->count(d_failed), d_failures + send) << "the job did not go on";
  }
  EXPECT_EQ(at_b.offers(), 2);
}

class LanNetTest : public CloudDevices {
 protected:
  void SetUp() override {
    if (g_no_private_network) {
      GTEST_SKIP() << "no private network namespace (needs root), LAN service tests skipped: "
                   << *g_no_private_network;
    }
    CloudDevices::SetUp();
  }

  // Ends the device's LAN service and waits for its stop message.
  void stop(const Device& d) {
    const std::size_t before = g_log->count("LAN 直连服务已停止");
    d.st->lan_generation.fetch_add(1);
    ASSERT_TRUE(g_log->wait_for_more("LAN 直连服务已停止", before));
  }

  static mdns::Daemon test_daemon() {
    mdns::Options options;
    options.interfaces = {boost::asio::ip::address_v4::loopback()};
    auto daemon = mdns::Daemon::create(options);
    EXPECT_TRUE(daemon) << daemon.error().message();
    return std::move(*daemon);
  }

  // The next event of type T that `match` accepts, within a bounded wait.
  template <class T, class Match>
  static std::optional<T> await_event(mdns::Receiver& events, Match match,
                                      std::chrono::seconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = events.recv_timeout(1s);
      if (!e) {
        if (e.error() == mdns::RecvError::disconnected) return std::nullopt;
        continue;
      }
      if (auto* hit = std::get_if<T>(&*e); hit && match(*hit)) return *hit;
    }
    return std::nullopt;
  }
};

TEST_F(LanNetTest, TwoServicesFindEachOtherAndDeliverAFile) {
  Device a = device("Alice PC");
  Device gone = device("Old desktop");
  Device b = device("Bob laptop");
  const std::string a_id = a.id.to_string();
  const std::string b_id = b.id.to_string();
  const std::string gone_id = gone.id.to_string();
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    closed_port = probe.local_endpoint().port();
  }
  // Listed by the server and once seen on the network, but no longer listening.
  a.st->set_lan_peer(gone_id, PeerAddr(boost::asio::ip::address_v4::loopback(), closed_port));
  start_lan_service(a.st);
  start_lan_service(b.st);
  ASSERT_TRUE(eventually([&] { return peers_of(a.st).contains(b_id); }))
      << "A never learnt B's address";
  ASSERT_TRUE(eventually([&] { return peers_of(b.st).contains(a_id); }))
      << "B never learnt A's address";

  const std::string content(100'000, 'x');
  const auto file = home_.path() / "outgoing.bin";
  std::ofstream(file, std::ios::binary) << content;
  const auto delivered =
      block_on(lan_send_file(a.st, "job-1", "report.bin", file, sha256_hex(content), content.size(),
                             *Uuid::parse(account_->id)));
  EXPECT_EQ(delivered, std::vector<std::string>{b_id});
  EXPECT_EQ(g_log->count("局域网直传成功 device=" + b_id), 1u);
  EXPECT_EQ(g_log->count_starting("直传失败，忽略 device=" + gone_id + " error=IO 错误: "), 1u);

  const auto stored = home_.path() / "Downloads" / "Parlaneo" / "report.bin";
  EXPECT_EQ(read_all(stored), content);
  // The receiver reports after it has confirmed, so the sender may return first.
  std::optional<nlohmann::json> completion;
  EXPECT_TRUE(eventually([&] {
    for (const auto& [name, payload] : b.host->events()) {
      if (name == "receive-complete") completion = nlohmann::json::parse(payload);
    }
    return completion.has_value();
  })) << "the receiver reported no completion";
  if (completion) {
    EXPECT_EQ((*completion)["transfer_id"], "lan:report.bin");
    EXPECT_EQ((*completion)["path"], stored.string());
  }
  EXPECT_EQ(b.st->find_direct_received(sha256_hex(content)), stored.string());

  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  for (const auto& [name, payload] : a.host->events()) {
    if (name != "send-progress") continue;
    auto p = nlohmann::json::parse(payload);
    EXPECT_EQ(p["phase"], "direct");
    EXPECT_EQ(p["job_id"], "job-1");
    progress.emplace_back(p["bytes"], p["total"]);
  }
  using P = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(progress, (std::vector<P>{{61'440, 100'000}, {100'000, 100'000}}));

  stop(a);
  stop(b);
}

TEST_F(LanNetTest, InstancesThatAreNotDevicesAreIgnored) {
  Device a = device("Alice PC");
  auto other = test_daemon();
  const std::string listed = Uuid::random_v4().to_string();
  for (const std::string& instance :
       std::vector<std::string>{"dev-not-a-uuid", "printer-" + listed, "dev-" + listed}) {
    mdns::ServiceInfo info;
    info.service_type = kType;
    info.instance_name = instance;
    info.host_name = "other-host.local.";
    info.addresses = {boost::asio::ip::address_v4::loopback()};
    info.port = 1234;
    ASSERT_TRUE(other.register_service(info)) << instance;
  }
  start_lan_service(a.st);
  ASSERT_TRUE(eventually([&] {
    auto peers = peers_of(a.st);
    return peers.contains(listed) && peers.contains(a.id.to_string());
  }));
  std::vector<std::string> keys;
  for (const auto& [key, addr] : peers_of(a.st)) keys.push_back(key);
  std::vector<std::string> want{listed, a.id.to_string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(peers_of(a.st)[listed].port(), 1234);
  (void)other.shutdown();
  stop(a);
}

TEST_F(LanNetTest, ServiceRunsUntilItsGenerationEndsThenSaysGoodbye) {
  Device a = device("Alice PC");
  const std::string old_sha(64, 'a');
  const std::string kept_sha(64, 'b');
  a.st->record_direct_received(kept_sha, "/this/run");
  std::ofstream(a.data->path() / "direct_received.json")
      << R"({")" << old_sha << R"(":"/earlier/run",")" << kept_sha << R"(":"/stale"})";
  auto watcher = test_daemon();
  auto events = watcher.browse(kType);
  ASSERT_TRUE(events);
  // The log is the whole program's: a service of an earlier test may have
  // logged its start on the same port.
  const std::string started = "LAN 直连服务已启动 port=";
  const std::size_t starts = g_log->count_starting(started);
  start_lan_service(a.st);
  const std::string full = lan_instance_name(a.id.to_string()) + "." + kType;
  auto seen = await_event<mdns::Resolved>(
      *events, [&](const mdns::Resolved& r) { return r.service.full_name == full; });
  ASSERT_TRUE(seen) << "the service was never announced";
  const std::uint16_t port = seen->service.port;
  ASSERT_TRUE(g_log->wait_for_more_starting(started, starts));
  EXPECT_EQ(g_log->last_starting(started), started + std::to_string(port));
  const std::size_t stops = g_log->count("LAN 直连服务已停止");
  // Receipts of earlier runs are known again; this run's stay as they are.
  EXPECT_EQ(a.st->find_direct_received(old_sha), "/earlier/run");
  EXPECT_EQ(a.st->find_direct_received(kept_sha), "/this/run");

  auto connect = [port] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
  };
  EXPECT_TRUE(connect()) << "the listener is not accepting";

  a.st->lan_generation.fetch_add(1);
  EXPECT_TRUE(await_event<mdns::Removed>(
      *events, [&](const mdns::Removed& r) { return r.full_name == full; }, 5s))
      << "no goodbye for the stopped service";
  EXPECT_TRUE(g_log->wait_for_more("LAN 直连服务已停止", stops));
  EXPECT_TRUE(eventually([&] { return !connect(); }, 5s)) << "the listener still accepts";
  (void)watcher.shutdown();
}

TEST_F(LanNetTest, BrowseLoopEnds) {
  struct Case {
    const char* what;
    bool close_channel;   // the daemon shuts down while the generation holds
    bool end_generation;  // the generation moves on while the channel is open
  };
  for (const Case c :
       {Case{"channel closed", true, false}, Case{"generation ended", false, true}}) {
    auto daemon = test_daemon();
    auto events = daemon.browse(kType);
    ASSERT_TRUE(events);
    auto st = plain_state();
    const std::uint64_t generation = st->lan_generation.load();
    auto loop =
        std::async(std::launch::async, lan_browse_loop, daemon, std::move(*events), st, generation);
    if (c.close_channel) (void)daemon.shutdown();
    if (c.end_generation) st->lan_generation.fetch_add(1);
    const bool ended = loop.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(ended) << c.what;
    if (!ended) st->lan_generation.fetch_add(1);  // let a stuck loop go
    (void)daemon.shutdown();
  }
}

}  // namespace
}  // namespace parlaneo::desktop

int main(int argc, char** argv) {
  // Every thread and socket of this program, the discovery daemons included,
  // must live in a network namespace of its own: enter it before anything starts.
  parlaneo::desktop::g_no_private_network = parlaneo::mdns::test::enter_private_netns();
  parlaneo::desktop::log_target("parlaneo_desktop::lan_manager")
      .sinks()
      .push_back(parlaneo::desktop::g_log);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Detached tasks may still run: end without destroying what they use.
  std::fflush(nullptr);
  std::_Exit(result);
}
