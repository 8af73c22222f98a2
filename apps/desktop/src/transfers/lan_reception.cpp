// The reception events of direct transfers and the record of files received
// directly, in memory and in "direct_received.json".
#include "transfers/lan_reception.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cloud/api.h"
#include "core/events.h"
#include "parlaneo/common/hex.h"
#include "parlaneo/platform/platform.h"
#include "transfers/downloader.h"

namespace parlaneo::desktop {

namespace {

using nlohmann::json;

std::string lan_transfer_id(const std::string& name) { return "lan:" + name; }

// Rewrites the record file from the map as it is now, so that it holds the
// receipt of `sha256` at `path`. Writers take turns and each copies the map
// only once it is its turn, so the last write always carries the newest map
// and no write is interleaved with another; a writer whose receipt a write
// since carried already writes nothing, so that a burst of receptions costs a
// few writes of the whole record, not one each.
void write_direct_received(const AppStatePtr& st, const std::filesystem::path& folder,
                           const std::string& sha256, const std::string& path) {
  static std::mutex write_turn;
  // What each record file holds since its last write here.
  static std::map<std::filesystem::path, std::map<std::string, std::string>> written;
  std::lock_guard turn(write_turn);
  const std::filesystem::path file = folder / "direct_received.json";
  auto& held = written[file];
  if (auto found = held.find(sha256); found != held.end() && found->second == path) return;
  auto receipts = st->direct_received_snapshot();
  const std::string text = direct_received_json(receipts);
  if (platform::write_file_atomic(file, text, platform::FileProtection::plain))
    held = std::move(receipts);
}

}  // namespace

std::string direct_received_json(const std::map<std::string, std::string>& receipts) {
  json object = json::object();
  for (const auto& [sha, path] : receipts) object[sha] = path;
  return json_text(object);
}

bool direct_file_present(const AppState& st, std::string_view sha256) {
  auto path = st.find_direct_received(common::ascii_lower(sha256));
  if (!path) return false;
  struct stat meta;
  return ::lstat(path->c_str(), &meta) == 0 && S_ISREG(meta.st_mode);
}

void on_lan_receive_progress(const AppStatePtr& st, const std::string& name, std::uint64_t bytes,
                             std::uint64_t total) {
  emit_receive_progress(st->app, lan_transfer_id(name), name, bytes, total);
}

void on_lan_receive_complete(const AppStatePtr& st, lan::LanReceived received) {
  const std::string path = received.path.string();
  const std::string sha256 = common::ascii_lower(received.sha256);
  st->record_direct_received(sha256, path);
  if (auto folder = resolve_app_data_dir(st->app)) write_direct_received(st, *folder, sha256, path);
  json payload = {{"direct", true},
                  {"name", received.name},
                  {"path", path},
                  {"transfer_id", lan_transfer_id(received.name)}};
  (void)emit_event(st->app, "receive-complete", json_text(payload));
}

void on_lan_receive_failed(const AppStatePtr& st, const std::string& name,
                           const std::string& error) {
  json payload = {{"error", error}, {"name", name}, {"transfer_id", lan_transfer_id(name)}};
  (void)emit_event(st->app, "receive-failed", json_text(payload));
}

}  // namespace parlaneo::desktop
