// What a direct reception over the LAN shows the user and leaves behind: the
// "receive-progress", "receive-complete" and "receive-failed" events and the
// record of files received directly ("direct_received.json"). The LAN service
// installs these as the callbacks of its listener, one set per service run.
#pragma once

#include <cstdint>
#include <string>

#include "parlaneo/lan/listen.h"
#include "state.h"

namespace parlaneo::desktop {

// After every data frame written: bytes received so far of `total`.
void on_lan_receive_progress(const AppStatePtr& st, const std::string& name, std::uint64_t bytes,
                             std::uint64_t total);
// Once a verified file lies under its final name and "done" went out.
void on_lan_receive_complete(const AppStatePtr& st, lan::LanReceived received);
// Once when an accepted reception fails.
void on_lan_receive_failed(const AppStatePtr& st, const std::string& name,
                           const std::string& error);

}  // namespace parlaneo::desktop
