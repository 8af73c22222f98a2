// The long-running work that the core starts: the notification channel, the
// LAN direct service, cloud downloads, the update check and the send job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "state.h"

namespace parlaneo::desktop {

// The WebSocket notification manager; ends when `ws_generation` moves on.
awaitable<void> ws_connection_manager(AppStatePtr st, std::uint64_t generation);

// The LAN direct service; ends when `lan_generation` moves on.
awaitable<void> run_lan_service(AppStatePtr st, std::uint64_t generation, DirectIdentity identity,
                                std::string ca_pub);

// One cloud download.
struct DownloadJob {
  std::string kind;  // "file" or "transfer"
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // expected digest in hexadecimal; may be empty
  bool ack = false;    // acknowledge the transfer after the download
};
awaitable<void> receive_task(AppStatePtr st, DownloadJob job);

// Waits 5 seconds, then asks the server once for a newer release.
awaitable<void> check_for_update(AppStatePtr st);

}  // namespace parlaneo::desktop
