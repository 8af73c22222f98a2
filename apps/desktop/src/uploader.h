// Sending a local file: the record of one send job, the streamed SHA-256 of the
// file, and the archiving of the file on the cloud server (registration,
// instant upload by content, missing byte ranges in 8 MiB chunks with bounded
// retries, completion and the transfer record for the account's devices).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "api.h"
#include "state.h"

namespace parlaneo::desktop {

// One send job, filled by `send_job` before the server step.
struct SendJob {
  std::string job_id;
  std::string path;
  std::string name;  // shown in every event; the offered and uploaded name
  std::optional<std::string> folder_id;
  bool send_to_devices = false;
  std::uint64_t size = 0;
  std::string sha256;                   // 64 lowercase hexadecimal digits
  std::string path_kind = "relay";      // "lan_direct" after a direct delivery
  bool report_upload_progress = true;   // false after a direct delivery
};

// The name a job shows for a path: its last component, else "file" (no last
// component, "..", or not valid UTF-8).
std::string send_job_name(std::string_view path);

// ---- Hashing --------------------------------------------------------------

// Bytes per read of the hash; a reading thread keeps a few blocks ahead of
// the one being hashed.
inline constexpr std::size_t kHashReadBytes = 512 * 1024;

struct FileHashError {
  enum Kind { open, read } kind = open;
  std::error_code code;
};

// SHA-256 of the whole content of the file as 64 lowercase hexadecimal digits.
awaitable<std::expected<std::string, FileHashError>> sha256_file(std::filesystem::path path);

// ---- Upload ---------------------------------------------------------------

inline constexpr std::size_t kUploadChunkBytes = 8 * 1024 * 1024;
// Failed byte-range requests that end an upload.
inline constexpr std::uint32_t kUploadFailureLimit = 5;

struct UploadOptions {
  // Wait after a pass that ended with a failed byte-range request.
  std::chrono::milliseconds retry_pause{2'000};
  // How the wait is made; empty: a timer of the runtime. Tests count the
  // pauses instead of sleeping them.
  std::function<awaitable<void>(std::chrono::milliseconds)> pause;
  // Passes in a row that send everything asked for while the server's
  // `uploaded_bytes` does not grow end the upload with kUploadStalledText.
  std::uint32_t stalled_pass_limit = 3;
};

// The message of an upload given up because the server kept asking for data
// without taking any more of it.
std::string upload_stalled_text(std::uint32_t passes);

struct UploadOutcome {
  std::string id;  // the transfer record's id, or the file id without one
  bool quick = false;
};

// Archives the job's file on the server; the id for "send-complete" and
// whether the server already held the content, or the failure.
awaitable<ApiResult<UploadOutcome>> upload_to_server(AppStatePtr st, SendJob job,
                                                     UploadOptions options = {});

// The byte-range phase of a registered, not instant upload.
awaitable<ApiResult<void>> upload_missing_ranges(AppStatePtr st, std::string file_id,
                                                 SendJob job, UploadOptions options);

// One authorized byte-body request answered with an upload status; on HTTP 401
// the tokens are refreshed once and the same bytes are sent once more.
awaitable<ApiResult<UploadStatusC>> api_request_bytes(AppStatePtr st, Method method,
                                                      std::string path, std::string bytes);

// ---- Send job ---------------------------------------------------------------

// Delivers the measured and hashed file to the account's reachable devices;
// the ids of the devices that confirmed receipt.
using DirectSender = std::function<awaitable<std::vector<std::string>>(
    AppStatePtr st, const SendJob& job, Uuid expected_account)>;

// The LAN direct sender of the program.
DirectSender lan_direct_sender();

// The send job with its direct sender and upload options given; `job` carries
// what `send_file` supplies (job id, path, folder id, send_to_devices).
// `send_job` runs it with the LAN sender and the default options.
awaitable<void> run_send_job(AppStatePtr st, SendJob job, DirectSender direct,
                             UploadOptions options);

}  // namespace parlaneo::desktop
