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

void AppState::merge_direct_received(std::map<std::string, std::string> entries) {
  std::lock_guard lock(lan_mutex_);
  for (auto& [sha, path] : entries) lan_.direct_received.insert_or_assign(sha, std::move(path));
}

void AppState::add_missing_direct_received(std::map<std::string, std::string> entries) {
  std::lock_guard lock(lan_mutex_);
  if (lan_.direct_received.empty()) {
    lan_.direct_received.swap(entries);  // a long record taken over as it is
  } else {
    lan_.direct_received.merge(entries);
  }
}

void AppState::record_direct_received(std::string sha256, std::string path) {
  std::lock_guard lock(lan_mutex_);
  lan_.direct_received.insert_or_assign(std::move(sha256), std::move(path));
}

std::map<std::string, std::string> AppState::direct_received_snapshot() const {
  std::lock_guard lock(lan_mutex_);
  return lan_.direct_received;
}

std::optional<std::string> AppState::find_direct_received(const std::string& sha256) const {
  std::lock_guard lock(lan_mutex_);
  auto it = lan_.direct_received.find(sha256);
  if (it == lan_.direct_received.end()) return std::nullopt;
  return it->second;
}

bool AppState::begin_download(const std::string& key) {
  std::lock_guard lock(downloads_mutex_);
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
