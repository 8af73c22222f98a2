// The long-running work that the core starts: the notification channel, the
// LAN direct service, cloud downloads, the update check and the send job,
// and what the end of the program still writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/state.h"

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

// The send job of one `send_file` call: hash, direct delivery when asked,
// upload into the cloud drive and, when asked, a transfer record. It reports
// only through events that carry `job_id`.
awaitable<void> send_job(AppStatePtr st, std::string job_id, std::string path,
                         std::optional<std::string> folder_id, bool send_to_devices);

// Waits 5 seconds, then asks the server once for a newer release.
awaitable<void> check_for_update(AppStatePtr st);

// At the end of the program, just before the process ends: writes the
// receipts of direct receptions still on their way to their record at once,
// waiting for them a bounded time (ReceiptTuning::exit_flush).
void flush_direct_receipts();

}  // namespace parlaneo::desktop
