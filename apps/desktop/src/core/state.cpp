/*
 * Holds the client's shared state behind separate locks, so that configuration, session,
 * downloads, LAN data and the pending update do not block one another. Plain mutexes guard short
 * synchronous sections, while the session and the update use awaitable locks that can hand their
 * guard to the caller. Receipts of direct transfers enter a small recent map and are merged from
 * time to time into an immutable settled map; lookups and snapshots consult every layer, newest
 * first in effect. Settling takes settle_mutex_ before lan_mutex_, and that order must be kept.
 */
#include "core/state.h"

namespace parlaneo::desktop {

AppState::AppState(AppHandle app_handle, std::shared_ptr<net::HttpClient> http_client,
                   ClientConfig config)
    : app(std::move(app_handle)), http(std::move(http_client)), config_(std::move(config)) {}

std::string AppState::server_url_snapshot() const {
  std::lock_guard lock(config_mutex_);
  return config_.server_url;
}

ClientConfig AppState::config_snapshot() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

void AppState::set_server_url(std::string url) {
  // Declared outside the locked block so that the old string is freed after the mutex is released.
  std::string old;
  {
    std::lock_guard lock(config_mutex_);
    old = std::exchange(config_.server_url, std::move(url));
  }
}

awaitable<std::optional<Session>> AppState::get_session_snapshot() {
  auto guard = co_await session_.lock();
  co_return *guard;
}

awaitable<void> AppState::set_session(std::optional<Session> session, bool remembered) {
  // Outlives the guard below, so the previous session is destroyed only after the session lock is
  // released.
  std::optional<Session> old;
  {
    auto guard = co_await session_.lock();
    old = std::exchange(*guard, std::move(session));
    session_remembered_.store(remembered);
  }
}

awaitable<AppState::SessionGuard> AppState::lock_session() { return session_.lock(); }

std::pair<std::optional<DirectIdentity>, std::optional<std::string>> AppState::direct_identity()
    const {
  std::lock_guard lock(lan_mutex_);
  return {lan_.identity, lan_.ca_pub};
}

void AppState::set_direct_identity(std::optional<DirectIdentity> identity,
                                   std::optional<std::string> ca_pub) {
  std::lock_guard lock(lan_mutex_);
  lan_.identity = std::move(identity);
  lan_.ca_pub = std::move(ca_pub);
}

void AppState::set_lan_peer(const std::string& device_id, PeerAddr addr) {
  std::lock_guard lock(lan_mutex_);
  lan_.lan_peers.insert_or_assign(device_id, addr);
}

void AppState::remove_lan_peer(const std::string& device_id) {
  std::lock_guard lock(lan_mutex_);
  lan_.lan_peers.erase(device_id);
}

namespace {

// The receptions held in the first layer before it is settled: a copy under
// the LAN lock stays short, and a million settled receipts are copied once
// per this many receptions.
constexpr std::size_t kRecentReceivedMax = 4096;

}  // namespace

// Moves the recent layer aside under the LAN lock, merges it with the settled map and the entries
// without that lock, then publishes the result under it again. Receptions recorded during the
// merge land in the emptied recent map and still win over the new settled one.
void AppState::settle_direct_received(DirectReceived entries, bool replace, bool wait) {
  std::unique_lock settling(settle_mutex_, std::defer_lock);
  if (wait) {
    settling.lock();
  } else if (!settling.try_lock()) {
    // Nothing has been moved yet, so the receipts stay in the recent layer for a later settling.
    // The callers that pass entries all wait, so no entries are dropped here.
    return;
  }
  // Both kept here until the lock is let go, so that neither is freed under it.
  std::shared_ptr<const DirectReceived> base, moving;
  {
    std::lock_guard lock(lan_mutex_);
    base = lan_.settled_received;
    moving = std::make_shared<const DirectReceived>(std::move(lan_.recent_received));
    // A moved-from map is only guaranteed to be valid, not empty, hence the explicit clear.
    lan_.recent_received.clear();
    // Keeps the receipts being merged visible to lookups and snapshots until the new settled map
    // replaces them.
    lan_.settling_received = moving;
  }
  DirectReceived merged;
  // With no settled map to copy, the entries become the base and the precedence is turned round:
  // emplace keeps an entry's path when replace is set, otherwise the received path overwrites it.
  // If the entries map a key to A and the recent layer to B, the result is A with replace and B
  // without.
  if (!base || base->empty()) {
    // A long record taken over as it is.
    merged = std::move(entries);
    for (const auto& [sha, path] : *moving) {
      if (replace) {
        merged.emplace(sha, path);
      } else {
        merged.insert_or_assign(sha, path);
      }
    }
  } else {
    // The copy is needed because readers may still hold the old settled map. Received paths are
    // newer and overwrite it before the entries are applied.
    merged = *base;
    for (const auto& [sha, path] : *moving) merged.insert_or_assign(sha, path);
    for (auto& [sha, path] : entries) {
      if (replace) {
        merged.insert_or_assign(sha, std::move(path));
      } else {
        merged.emplace(sha, std::move(path));
      }
    }
  }
  auto next = std::make_shared<const DirectReceived>(std::move(merged));
  std::lock_guard lock(lan_mutex_);
  // Both pointers change under one lock, so no reader finds a receipt missing between the layers.
  lan_.settled_received = std::move(next);
  lan_.settling_received.reset();
}

void AppState::merge_direct_received(DirectReceived entries) {
  settle_direct_received(std::move(entries), true, true);
}

void AppState::add_missing_direct_received(DirectReceived entries) {
  settle_direct_received(std::move(entries), false, true);
}

void AppState::record_direct_received(std::string sha256, std::string path) {
  bool full = false;
  {
    std::lock_guard lock(lan_mutex_);
    lan_.recent_received.insert_or_assign(std::move(sha256), std::move(path));
    full = lan_.recent_received.size() >= kRecentReceivedMax;
  }
  // Called after the block has released lan_mutex_, which settling locks itself and which is not
  // recursive. If another settling is running, the recent map grows past the limit until a later
  // reception tries again.
  if (full) settle_direct_received({}, false, false);
}

DirectReceived AppState::direct_received_snapshot() const {
  std::shared_ptr<const DirectReceived> base, moving;
  DirectReceived recent;
  {
    std::lock_guard lock(lan_mutex_);
    base = lan_.settled_received;
    moving = lan_.settling_received;
    recent = lan_.recent_received;
  }
  // The layers are overlaid from oldest to newest, so a repeated key ends up with its latest path.
  // The shared pointers keep both immutable maps alive although the lock is gone.
  DirectReceived out = base ? *base : DirectReceived{};
  if (moving) {
    for (const auto& [sha, path] : *moving) out.insert_or_assign(sha, path);
  }
  for (auto& [sha, path] : recent) out.insert_or_assign(sha, std::move(path));
  return out;
}

std::optional<std::string> AppState::find_direct_received(const std::string& sha256) const {
  std::lock_guard lock(lan_mutex_);
  if (auto it = lan_.recent_received.find(sha256); it != lan_.recent_received.end()) {
    return it->second;
  }
  // The layer being settled is newer than the settled one and must be searched first.
  for (const auto* layer : {lan_.settling_received.get(), lan_.settled_received.get()}) {
    if (!layer) continue;
    if (auto it = layer->find(sha256); it != layer->end()) return it->second;
  }
  return std::nullopt;
}

bool AppState::begin_download(const std::string& key) {
  std::lock_guard lock(downloads_mutex_);
  // insert reports false for a key already in the set, which makes the check and the claim one
  // atomic step. The key stays claimed until finish_download erases it.
  return downloads_in_flight_.insert(key).second;
}

void AppState::finish_download(const std::string& key) {
  std::lock_guard lock(downloads_mutex_);
  downloads_in_flight_.erase(key);
}

awaitable<AppState::UpdateGuard> AppState::lock_pending_update() {
  return pending_update_.lock();
}

}  // namespace parlaneo::desktop
