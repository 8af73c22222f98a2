// The LAN direct side of the application: delivery to the account's devices,
// the LAN service run (listener, announcement, discovery, receipts) and its
// stop on a change of `lan_generation`.
#include "transfers/lan_manager.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "cloud/api.h"
#include "core/events.h"
#include "core/logging.h"
#include "core/save_names.h"
#include "core/strict_json.h"
#include "core/services.h"
#include "parlaneo/common/uuid_text.h"
#include "parlaneo/lan/send.h"
#include "parlaneo/platform/platform.h"
#include "transfers/lan_reception.h"
#include "transfers/shared_device_list.h"

namespace parlaneo::desktop {

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

constexpr std::string_view kLogTarget = "parlaneo_desktop::lan_manager";
// Used only to let the system pick the interface that routes outwards; no
// datagram is ever sent to it.
const udp::endpoint kProbeTarget(boost::asio::ip::make_address_v4("8.8.8.8"), 80);
constexpr std::chrono::milliseconds kStopPoll{500};
constexpr std::chrono::milliseconds kBrowseWait{1000};

spdlog::logger& log() { return log_target(kLogTarget); }

common::Uuid to_common(const Uuid& id) {
  common::Uuid out{};
  std::copy(id.bytes.begin(), id.bytes.end(), out.begin());
  return out;
}

// The certificate's id as a UUID; the nil UUID when the text is not one.
common::Uuid uuid_or_nil(std::string_view text) {
  auto parsed = common::parse_uuid(text);
  return parsed ? *parsed : common::Uuid{};
}

std::string hex32(const common::Uuid& id) {
  std::string text = common::uuid_to_text(id);
  std::erase(text, '-');
  return text;
}

// What precedes ".<service type>" in a full name, when the name ends so.
std::optional<std::string_view> instance_of(std::string_view full_name) {
  const std::string suffix = "." + std::string(kLanServiceType);
  if (!full_name.ends_with(suffix)) return std::nullopt;
  return full_name.substr(0, full_name.size() - suffix.size());
}

// The device id text of a "dev-…" instance.
std::optional<std::string> device_of(std::string_view full_name) {
  auto instance = instance_of(full_name);
  if (!instance || !instance->starts_with("dev-")) return std::nullopt;
  return std::string(instance->substr(4));
}

// The process's turns of direct connections to each device, kept until the
// process ends: they outlive every send that waits for one.
lan::SendTurns& send_turns() {
  static auto* turns = new lan::SendTurns(lan::LanLimits{}.sends_per_device);
  return *turns;
}

}  // namespace

// ---- Sending --------------------------------------------------------------

std::vector<LanTarget> collect_peer_addrs(const std::vector<Uuid>& device_ids, const Uuid& own_id,
                                          const std::map<std::string, PeerAddr>& peers) {
  std::vector<LanTarget> targets;
  for (const Uuid& id : device_ids) {
    if (id == own_id) continue;
    std::string text = id.to_string();
    auto found = peers.find(text);
    if (found == peers.end()) continue;
    boost::asio::ip::address address = found->second.address();
    if (address.is_v6()) {
      // Flow information and scope are not carried over.
      address = boost::asio::ip::address_v6(address.to_v6().to_bytes(), 0);
    }
    targets.push_back(LanTarget{std::move(text), PeerAddr(address, found->second.port())});
  }
  return targets;
}

namespace {

using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Sends that begin within this time share one answer of the device list.
constexpr std::chrono::seconds kDeviceListShared{2};
// The longest an answer of the device list names the devices to connect early to.
constexpr std::chrono::minutes kDeviceListTrusted{10};
// What a failed delivery logs for an exception that carries no text.
constexpr std::string_view kUnknownFault = "未知异常";

SharedDeviceList& shared_device_list() {
  static auto* list = new SharedDeviceList(kDeviceListShared, kDeviceListTrusted);
  return *list;
}

// Whose device list a session asks for: one account's, as this state sees it.
std::string device_list_key(const AppState& st, const Session& session) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(&st)) + " " + session.user.id.to_string();
}

std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(kUnknownFault);
  }
}

// "send-progress" of phase "direct" for one target, at the pace the LAN library reports.
lan::SendProgress direct_send_progress(AppStatePtr st, std::string job_id, std::string name) {
  return [st = std::move(st), job_id = std::move(job_id), name = std::move(name)](
             std::uint64_t sent, std::uint64_t total) {
    emit_send_progress(st->app, job_id, name, sent, total, "direct");
  };
}

// The connection set up while the file is hashed, to the job's first target; its send
// holds the device's turn, marked as preparing its file until the file is handed over.
struct EarlyConnection {
  std::string device_id;
  PeerAddr addr;
  lan::EarlySend send;
};

// Waits for a signal given once.
awaitable<void> signalled(Signal& signal) {
  if (signal.try_receive([](boost::system::error_code) {})) co_return;
  co_await signal.async_receive(boost::asio::use_awaitable);
}

}  // namespace

struct LanDelivery::Shared {
  AppStatePtr st;
  std::optional<DirectIdentity> identity;
  std::optional<std::string> ca_pub;
  common::Uuid account{};
  lan::LanLimits limits;
  Uuid own_id;
  Signal listed{Runtime::get().workers(), 1};  // once the list step has ended
  std::optional<std::vector<Uuid>> ids;        // none: the list could not be fetched
  std::optional<std::string> fault;            // the exception that ended the list step
  std::mutex early_mutex;
  bool early_closed = false;  // deliver took the early connection, or the delivery went
  std::unique_ptr<EarlyConnection> early;
};

namespace {

// Connects early to the first device of the job's list as a recent answer named it: the
// job serves its devices one after the other, so a connection to a later one would hold
// that device's turn idle while this job serves the first, and sends of other jobs that
// wait for that device would see its turns stand still. Only a free turn is taken: one
// that has to be waited for goes to the job when it reaches the device, in its place
// behind the sends that asked before it. A device that no answer has named hears
// nothing: the handshake's certificate tells who this device and its user are.
void connect_first_early(LanDelivery::Shared& s, const std::vector<Uuid>& named) {
  const auto targets = s.st->with_lan_peers(
      [&](const auto& peers) { return collect_peer_addrs(named, s.own_id, peers); });
  if (targets.empty()) return;
  const LanTarget& first = targets.front();
  std::lock_guard lock(s.early_mutex);
  if (s.early_closed) return;
  auto turn = send_turns().try_take(first.device_id);
  if (!turn) return;
  s.early = std::make_unique<EarlyConnection>(EarlyConnection{
      first.device_id, first.addr,
      lan::EarlySend(Runtime::get().workers().get_executor(), first.addr, *s.identity, *s.ca_pub,
                     s.account, s.limits, {}, std::move(*turn))});
}

std::vector<Uuid> device_ids(const std::vector<DeviceInfoC>& devices) {
  std::vector<Uuid> ids;
  ids.reserve(devices.size());
  for (const auto& device : devices) ids.push_back(device.id);
  return ids;
}

// Takes the early connection out, if there is one; none is made from now on.
std::unique_ptr<EarlyConnection> close_early(LanDelivery::Shared& s) {
  std::lock_guard lock(s.early_mutex);
  s.early_closed = true;
  return std::move(s.early);
}

// The list step: the early connection, on the last answer while it is as fresh as the
// session's view of the account (asked since the notification channel last opened, and
// recently), else on the fresh answer; and the account's device list. Its end, by an
// exception too, is signalled by the task's completion.
awaitable<void> prepare_delivery(std::shared_ptr<LanDelivery::Shared> shared,
                                 SharedDeviceList::Fetch fetch, bool connect_early) {
  AppStatePtr st = shared->st;
  auto session = co_await st->get_session_snapshot();
  ApiResult<std::vector<DeviceInfoC>> devices;
  if (session) {
    const std::string key = device_list_key(*st, *session);
    const auto heard_since = st->ws_opened_at.load();
    if (connect_early) {
      if (auto named = shared_device_list().last_answer(key, heard_since)) {
        connect_first_early(*shared, device_ids(*named));
        connect_early = false;
      }
    }
    devices = co_await shared_device_list().get(key, fetch, heard_since);
    if (connect_early && devices) connect_first_early(*shared, device_ids(*devices));
  } else {
    devices = co_await fetch();
  }
  if (devices) shared->ids = device_ids(*devices);
}

}  // namespace

LanDelivery::LanDelivery(AppStatePtr st, Uuid expected_account, lan::LanLimits limits,
                         SharedDeviceList::Fetch fetch)
    : shared_(std::make_shared<Shared>()) {
  Shared& s = *shared_;
  s.st = st;
  s.limits = limits;
  std::tie(s.identity, s.ca_pub) = st->direct_identity();
  if (!s.identity || !s.ca_pub) return;
  s.account = to_common(expected_account);
  const auto own = Uuid::parse(s.identity->cert.body.device_id);
  s.own_id = own ? *own : Uuid{};
  if (!fetch) {
    fetch = [st]() {
      return api_request_device_list(st, Method::get, std::string("/api/v1/devices"), std::nullopt);
    };
  }
  boost::asio::co_spawn(Runtime::get().workers(),
                        prepare_delivery(shared_, std::move(fetch), expected_account != Uuid{}),
                        [shared = shared_](std::exception_ptr failure) {
                          if (failure) shared->fault = exception_text(failure);
                          shared->listed.try_send(boost::system::error_code{});
                        });
}

LanDelivery::~LanDelivery() { close_early(*shared_); }

namespace {

// One target's delivery, on the early connection when there is one.
awaitable<lan::LanResult<lan::PeerIdentity>> deliver_to(const LanDelivery::Shared& s,
                                                        const LanTarget& target,
                                                        std::unique_ptr<EarlyConnection> early,
                                                        lan::OutgoingFile file,
                                                        lan::SendProgress progress) {
  if (early) co_return co_await early->send.send(std::move(file), std::move(progress));
  // Sends to one device beyond its turns wait here, so that a burst of them is delivered
  // in turn instead of being refused by the device; a send that gets no turn while the
  // device's sends make no headway has not reached the device, and the job goes on.
  co_return co_await lan::send_in_turn(send_turns(), target.device_id, target.addr, *s.identity,
                                       *s.ca_pub, s.account, std::move(file), std::move(progress),
                                       s.limits);
}

}  // namespace

awaitable<std::vector<std::string>> LanDelivery::deliver(std::string job_id, std::string name,
                                                         std::filesystem::path path,
                                                         std::string sha256, std::uint64_t size) {
  std::vector<std::string> delivered;
  Shared& s = *shared_;
  if (!s.identity || !s.ca_pub) co_return delivered;
  co_await signalled(s.listed);
  auto early = close_early(s);
  if (s.fault) {
    log().info("直传失败，忽略 error={}", *s.fault);
    co_return delivered;
  }
  std::vector<LanTarget> targets;
  if (s.ids) {
    targets = s.st->with_lan_peers(
        [&](const auto& peers) { return collect_peer_addrs(*s.ids, s.own_id, peers); });
  }
  // The early connection serves only the fresh list's first device at the same address;
  // else it closes before any offer goes out, and gives its turn back.
  if (early && (targets.empty() || targets.front().device_id != early->device_id ||
                !(targets.front().addr == early->addr))) {
    early.reset();
  }

  for (const LanTarget& target : targets) {
    lan::OutgoingFile file{name, path, sha256, size};
    auto progress = direct_send_progress(s.st, job_id, name);
    std::string failure;
    try {
      auto result =
          co_await deliver_to(s, target, std::move(early), std::move(file), std::move(progress));
      if (result) {
        log().info("局域网直传成功 device={}", target.device_id);
        delivered.push_back(target.device_id);
        continue;
      }
      failure = result.error().display();
    } catch (...) {
      failure = exception_text(std::current_exception());
    }
    log().info("直传失败，忽略 device={} error={}", target.device_id, failure);
  }
  co_return delivered;
}

awaitable<std::vector<std::string>> lan_send_file(AppStatePtr st, std::string job_id,
                                                  std::string name, std::filesystem::path path,
                                                  std::string sha256, std::uint64_t size,
                                                  Uuid expected_account, lan::LanLimits limits) {
  LanDelivery delivery(std::move(st), expected_account, limits);
  co_return co_await delivery.deliver(std::move(job_id), std::move(name), std::move(path),
                                      std::move(sha256), size);
}

// ---- The LAN service ------------------------------------------------------

std::string lan_instance_name(std::string_view device_id) {
  return "dev-" + common::uuid_to_text(uuid_or_nil(device_id));
}

std::string lan_host_name(std::string_view device_id) {
  return "pl-" + hex32(uuid_or_nil(device_id)) + ".local.";
}

boost::asio::ip::address probe_local_address() {
  boost::asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (!ec) socket.connect(kProbeTarget, ec);  // picks a route; sends nothing
  udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) return boost::asio::ip::address_v4::loopback();
  return local.address();
}

void apply_browse_event(AppState& st, const mdns::BrowseEvent& event) {
  if (const auto* resolved = std::get_if<mdns::Resolved>(&event)) {
    const mdns::ResolvedService& service = resolved->service;
    auto device = device_of(service.full_name);
    if (!device || !common::parse_uuid(*device) || service.addresses.empty()) return;
    st.set_lan_peer(*device, PeerAddr(service.addresses.front(), service.port));
  } else if (const auto* removed = std::get_if<mdns::Removed>(&event)) {
    if (auto device = device_of(removed->full_name)) st.remove_lan_peer(*device);
  }
}

void lan_browse_loop(mdns::Daemon daemon, mdns::Receiver events, AppStatePtr st,
                     std::uint64_t generation) {
  while (st->lan_generation.load() == generation) {
    auto event = events.recv_timeout(kBrowseWait);
    if (event) {
      apply_browse_event(*st, *event);
    } else if (event.error() == mdns::RecvError::disconnected) {
      // Nothing can arrive any more: end instead of polling a closed channel.
      break;
    }
  }
  (void)daemon.stop_browse(kLanServiceType);
}

awaitable<void> wait_for_lan_stop(AppStatePtr st, std::uint64_t generation) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (st->lan_generation.load() == generation) {
    timer.expires_after(kStopPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

awaitable<void> lan_listener_task(tcp::acceptor listener, lan::LanListenConfig config,
                                  AppStatePtr st, std::uint64_t generation) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto stop = wait_for_lan_stop(std::move(st), generation);
  auto accepting = lan::accept_loop(std::move(listener), std::move(config));
  // Whichever ends first cancels the other; only the stop wait ever ends.
  auto either = std::move(stop) || std::move(accepting);
  co_await std::move(either);
}

lan::LanListenConfig make_lan_listen_config(const AppStatePtr& st, const DirectIdentity& identity,
                                            const std::string& ca_pub) {
  lan::LanListenConfig config;
  config.identity = identity;
  config.ca_pub = ca_pub;
  config.account = uuid_or_nil(identity.cert.body.user_id);
  config.receive_dir = default_download_dir();
  config.accept = std::make_shared<const lan::AcceptPolicy>(&lan::accept_all_offers);
  config.on_progress = std::make_shared<const lan::ReceiveProgress>(
      [st](const std::string& name, std::uint64_t bytes, std::uint64_t total) {
        on_lan_receive_progress(st, name, bytes, total);
      });
  config.on_complete = std::make_shared<const lan::ReceiveComplete>(
      [st](lan::LanReceived received) { on_lan_receive_complete(st, std::move(received)); });
  config.on_failed = std::make_shared<const lan::ReceiveFailed>(
      [st](const std::string& name, const std::string& error) {
        on_lan_receive_failed(st, name, error);
      });
  return config;
}

namespace {

// Announces this device and starts the discovery thread; the daemon handle to
// shut down at the end of the run, or the error that left discovery off.
std::expected<mdns::Daemon, std::string> start_discovery(const AppStatePtr& st,
                                                         const DirectIdentity& identity,
                                                         std::uint16_t port,
                                                         std::uint64_t generation) {
  auto daemon = mdns::Daemon::create();
  if (!daemon) return std::unexpected(daemon.error().message());
  mdns::ServiceInfo info;
  info.service_type = std::string(kLanServiceType);
  info.instance_name = lan_instance_name(identity.cert.body.device_id);
  info.host_name = lan_host_name(identity.cert.body.device_id);
  info.addresses = {probe_local_address()};
  info.port = port;
  if (auto registered = daemon->register_service(info); !registered) {
    return std::unexpected(registered.error().message());
  }
  auto events = daemon->browse(kLanServiceType);
  if (!events) return std::unexpected(events.error().message());
  // The thread watches this run's generation, so a start that follows at once
  // cannot leave it running on.
  try {
    auto receiver = std::make_shared<mdns::Receiver>(std::move(*events));
    Runtime::get().threads().start_detached(
        "lan-browse", [daemon = *daemon, receiver, st, generation] {
          lan_browse_loop(daemon, std::move(*receiver), st, generation);
        });
  } catch (const std::system_error& e) {
    // Without its browse thread the run neither learns peers nor stays announced.
    (void)daemon->shutdown();
    return std::unexpected(std::string(e.what()));
  }
  return std::move(*daemon);
}

}  // namespace

awaitable<void> run_lan_service(AppStatePtr st, std::uint64_t generation, DirectIdentity identity,
                                std::string ca_pub) {
  if (st->lan_generation.load() != generation) co_return;

  // Accepted connections get strands of their own on the workers; the
  // listener's accepts and its stop run on one strand.
  const auto workers = co_await boost::asio::this_coro::executor;
  tcp::acceptor listener(workers);
  boost::system::error_code ec;
  const tcp::endpoint any(boost::asio::ip::address_v4::any(), 0);
  listener.open(any.protocol(), ec);
  if (!ec) listener.bind(any, ec);
  if (!ec) listener.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log().warn("直连监听绑定失败: {}", ec.message());
    co_return;
  }
  boost::system::error_code port_ec;
  const auto local = listener.local_endpoint(port_ec);
  const std::uint16_t port = port_ec ? 0 : local.port();

  std::optional<mdns::Daemon> daemon;
  if (auto started = start_discovery(st, identity, port, generation)) {
    daemon = std::move(*started);
  } else {
    log().warn("mDNS 启动失败（直连发现不可用，监听仍工作）: {}", started.error());
  }

  co_await run_blocking([&st] { merge_direct_received_file(st); });
  lan::LanListenConfig config = make_lan_listen_config(st, identity, ca_pub);

  log().info("LAN 直连服务已启动 port={}", port);
  boost::asio::co_spawn(boost::asio::make_strand(workers),
                        lan_listener_task(std::move(listener), std::move(config), st, generation),
                        boost::asio::detached);

  co_await wait_for_lan_stop(st, generation);
  if (daemon) {
    (void)daemon->shutdown();
    daemon.reset();
  }
  log().info("LAN 直连服务已停止");
}

}  // namespace parlaneo::desktop
