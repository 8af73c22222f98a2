// The send job behind `send_file`: its record, the name it shows, and the run
// that measures and hashes the file, delivers it directly when asked and
// archives it on the server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "parlaneo/lan/proto.h"
#include "transfers/uploader.h"

namespace parlaneo::desktop {

// One send job, filled by `send_job` before the server step.
struct SendJob {
  std::string job_id;
  std::string path;
  std::string name;  // shown in every event; the offered and uploaded name
  std::optional<std::string> folder_id;
  bool send_to_devices = false;
  std::uint64_t size = 0;
  std::string sha256;                  // 64 lowercase hexadecimal digits
  std::string path_kind = "relay";     // "lan_direct" after a direct delivery
  bool report_upload_progress = true;  // false after a direct delivery
};

// The name a job shows for a path: its last component, with U+FFFD for each
// byte that is not part of UTF-8; "file" when it has none or it is "..".
std::string send_job_name(std::string_view path);

// The direct step of one job, begun before the file is hashed, so that what it
// needs besides the digest is under way meanwhile.
class DirectDelivery {
 public:
  virtual ~DirectDelivery() = default;
  // Delivers the hashed file (`job.sha256` set) to the account's reachable
  // devices; the ids of the devices that confirmed receipt.
  virtual awaitable<std::vector<std::string>> deliver(const SendJob& job) = 0;
};

// Begins the direct step of a job before its file is measured; dropping the
// step without `deliver` (the file could not be measured or hashed) abandons it.
using DirectSender = std::function<std::unique_ptr<DirectDelivery>(
    AppStatePtr st, const SendJob& job, Uuid expected_account)>;

// The LAN direct sender of the program; tests pass other limits.
DirectSender lan_direct_sender(lan::LanLimits limits = {});

// The send job with its direct sender and upload options given (their tuning
// also sets the hash's blocks); `job` carries what `send_file` supplies (job
// id, path, folder id, send_to_devices).
// `send_job` runs it with the LAN sender and the default options.
awaitable<void> run_send_job(AppStatePtr st, SendJob job, DirectSender direct,
                             UploadOptions options);

}  // namespace parlaneo::desktop
