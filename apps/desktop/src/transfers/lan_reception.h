// What a direct reception over the LAN shows the user and leaves behind: the
// "receive-progress", "receive-complete" and "receive-failed" events and the
// record of files received directly ("direct_received.json"). The LAN service
// installs these as the callbacks of its listener, one set per service run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/state.h"
#include "parlaneo/lan/listen.h"

namespace parlaneo::desktop {

// After every data frame written: bytes received so far of `total`.
void on_lan_receive_progress(const AppStatePtr& st, const std::string& name, std::uint64_t bytes,
                             std::uint64_t total);
// Once a verified file lies under its final name and "done" went out.
void on_lan_receive_complete(const AppStatePtr& st, lan::LanReceived received);
// Once when an accepted reception fails.
void on_lan_receive_failed(const AppStatePtr& st, const std::string& name,
                           const std::string& error);

// The compact JSON text of "direct_received.json" for a receipt map.
std::string direct_received_json(const std::map<std::string, std::string>& receipts);

// Whether a file received directly with this SHA-256 (any letter case) is
// recorded and still lies at its recorded path as a regular file. A pushed
// transfer of a file that is gone is downloaded instead of acknowledged.
bool direct_file_present(const AppState& st, std::string_view sha256);

}  // namespace parlaneo::desktop
