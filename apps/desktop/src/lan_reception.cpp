// The reception events of direct transfers and the receipt kept in memory.
#include "lan_reception.h"

#include <nlohmann/json.hpp>

namespace parlaneo::desktop {

namespace {

// The id is built from the name alone, so events that carry the same name carry the same id:
// "a.txt" gives "lan:a.txt".
std::string lan_transfer_id(const std::string& name) { return "lan:" + name; }

void emit(const AppStatePtr& st, std::string_view event, const nlohmann::json& payload) {
  (void)emit_event(st->app, event, json_text(payload));
}

}  // namespace

void on_lan_receive_progress(const AppStatePtr& st, const std::string& name, std::uint64_t bytes,
                             std::uint64_t total) {
  emit(st, "receive-progress",
       {{"transfer_id", lan_transfer_id(name)}, {"name", name}, {"bytes", bytes}, {"total", total}});
}

void on_lan_receive_complete(const AppStatePtr& st, lan::LanReceived received) {
  const std::string path = received.path.string();
  // The digest and path are handed to the record before the event goes out, so a page that reacts
  // to "receive-complete" does not run ahead of that call. `received.sha256` is passed on as it
  // came.
  st->record_direct_received(received.sha256, path);
  emit(st, "receive-complete",
       {{"transfer_id", lan_transfer_id(received.name)},
        {"name", received.name},
        {"path", path},
        {"direct", true}});
}

void on_lan_receive_failed(const AppStatePtr& st, const std::string& name,
                           const std::string& error) {
  emit(st, "receive-failed",
       {{"transfer_id", lan_transfer_id(name)}, {"name", name}, {"error", error}});
}

}  // namespace parlaneo::desktop
