// The one shared application state: configuration, session, generation
// counters of the long-lived tasks, running downloads, the LAN part and the
// pending update. Every guarded member is reached only through the accessors
// below, which copy under their lock and never hold a plain lock across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "core/config.h"
#include "core/host.h"
#include "core/identity.h"
#include "core/records.h"
#include "core/runtime.h"

namespace parlaneo::net {
class HttpClient;
}

namespace parlaneo::desktop {

using PeerAddr = boost::asio::ip::tcp::endpoint;

// A newer release found by the update check, with what is needed to fetch and
// verify its package.
struct UpdateRelease {
  std::string version;          // offered
  std::string current_version;  // running
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package of this platform
  std::string signature;  // its minisign signature (base64 of the signature file)
};

// Files received directly: lowercase SHA-256 -> saved path.
using DirectReceived = std::map<std::string, std::string>;

struct LanState {
  std::optional<DirectIdentity> identity;
  std::optional<std::string> ca_pub;
  std::map<std::string, PeerAddr> lan_peers;
  // The receipts in three layers, a key's newest path in the first that holds
  // it: the receptions since the last settling, those being settled, and the
  // settled ones. A settled map is never changed once made, so it is copied
  // and rebuilt without the LAN lock, which then only swaps pointers; a
  // million receipts never keep the peers and the identity waiting.
  DirectReceived recent_received;
  std::shared_ptr<const DirectReceived> settling_received;
  std::shared_ptr<const DirectReceived> settled_received;
};

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  AppState(AppHandle app, std::shared_ptr<net::HttpClient> http, ClientConfig config);

  const AppHandle app;
  const std::shared_ptr<net::HttpClient> http;

  std::atomic<std::uint64_t> ws_generation{0};
  std::atomic<std::uint64_t> lan_generation{0};
  // The last "ws-status" of the current WebSocket manager: its generation
  // times two, plus one while connected; 0 before any report.
  std::atomic<std::uint64_t> ws_status{0};
  // When a WebSocket channel last opened (none yet: the clock's epoch): from then on the
  // session hears of the account's changes, and what it learnt of the account before
  // may be stale.
  std::atomic<std::chrono::steady_clock::time_point> ws_opened_at{};

  // Configuration.
  std::string server_url_snapshot() const;
  ClientConfig config_snapshot() const;
  void set_server_url(std::string url);

  // Session (asynchronous lock).
  awaitable<std::optional<Session>> get_session_snapshot();
  // `remembered`: whether the session may be kept in the session store. True
  // for restored sessions and password sign-ins, the user's choice otherwise.
  awaitable<void> set_session(std::optional<Session> session, bool remembered = true);
  // Written only under the session lock, together with the session.
  bool session_remembered() const { return session_remembered_.load(); }
  using SessionGuard = Guarded<std::optional<Session>>::Guard;
  awaitable<SessionGuard> lock_session();

  // LAN part.
  std::pair<std::optional<DirectIdentity>, std::optional<std::string>> direct_identity() const;
  void set_direct_identity(std::optional<DirectIdentity> identity,
                           std::optional<std::string> ca_pub);
  void set_lan_peer(const std::string& device_id, PeerAddr addr);
  void remove_lan_peer(const std::string& device_id);
  // Runs `pick` on the peer map while the LAN lock is held; `pick` must not block.
  template <class F>
  auto with_lan_peers(F&& pick) const {
    std::lock_guard lock(lan_mutex_);
    return pick(std::as_const(lan_.lan_peers));
  }
  void merge_direct_received(DirectReceived entries);
  // Adds the entries whose keys are not held yet; held receipts keep their path.
  void add_missing_direct_received(DirectReceived entries);
  void record_direct_received(std::string sha256, std::string path);
  // A copy of every receipt, made mostly without the LAN lock.
  DirectReceived direct_received_snapshot() const;
  std::optional<std::string> find_direct_received(const std::string& sha256) const;

  // Running downloads, keyed "{kind}:{id}". Returns false when already present.
  bool begin_download(const std::string& key);
  void finish_download(const std::string& key);

  // Pending update (asynchronous lock).
  using UpdateGuard = Guarded<std::optional<UpdateRelease>>::Guard;
  awaitable<UpdateGuard> lock_pending_update();

 private:
  mutable std::mutex config_mutex_;
  ClientConfig config_;

  Guarded<std::optional<Session>> session_;
  std::atomic<bool> session_remembered_{true};

  mutable std::mutex downloads_mutex_;
  std::set<std::string> downloads_in_flight_;

  // Rebuilds the settled receipts from the recent ones and `entries`
  // (`replace`: they win over held receipts, else only missing keys are
  // added); one at a time, off the LAN lock. `wait`: else nothing is done
  // while another settling runs.
  void settle_direct_received(DirectReceived entries, bool replace, bool wait);

  mutable std::mutex lan_mutex_;
  LanState lan_;
  std::mutex settle_mutex_;

  Guarded<std::optional<UpdateRelease>> pending_update_;
};

using AppStatePtr = std::shared_ptr<AppState>;

}  // namespace parlaneo::desktop
