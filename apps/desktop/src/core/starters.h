// Starters of the background tasks: each returns at once and leaves the task
// running detached.
#pragma once

#include <cstdint>
#include <string>

#include "core/state.h"

namespace parlaneo::desktop {

void start_ws_task(AppStatePtr st);
void start_lan_service(const AppStatePtr& st);
void spawn_download_once(const AppStatePtr& st, const std::string& kind, const std::string& id,
                         const std::string& name, std::uint64_t size, const std::string& sha256,
                         bool ack);

}  // namespace parlaneo::desktop
