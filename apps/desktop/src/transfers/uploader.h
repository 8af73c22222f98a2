// Archiving a send job's file on the cloud server: registration, instant
// upload by content, missing byte ranges in chunks (8 MiB) with bounded retries,
// completion and the transfer record for the account's devices.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cloud/api.h"
#include "core/state.h"
#include "transfers/tuning.h"

namespace parlaneo::desktop {

// The send job whose file is archived (send_job.h).
struct SendJob;

// ---- Upload ---------------------------------------------------------------

// Failed byte-range requests that end an upload.
inline constexpr std::uint32_t kUploadFailureLimit = 5;
// Bytes the server may take, as a multiple of the file's size, before an
// upload that keeps being asked for more is given up.
inline constexpr std::uint64_t kUploadResendFactor = 4;

struct UploadOptions {
  // Wait after a pass that ended with a failed byte-range request.
  std::chrono::milliseconds retry_pause{2'000};
  // How the wait is made; empty: a timer of the runtime. Tests count the
  // pauses instead of sleeping them.
  std::function<awaitable<void>(std::chrono::milliseconds)> pause;
  // Passes in a row whose missing ranges are no smaller than the smallest
  // reported before end the upload with upload_stalled_text.
  std::uint32_t stalled_pass_limit = 3;
  // Bytes of one byte-range request: tuning.upload_chunk_bytes.
  TransferTuning tuning;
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
awaitable<ApiResult<void>> upload_missing_ranges(AppStatePtr st, std::string file_id, SendJob job,
                                                 UploadOptions options);

// One authorized byte-body request answered with an upload status; on HTTP 401
// the tokens are refreshed once and the same bytes are sent once more.
awaitable<ApiResult<UploadStatusC>> api_request_bytes(AppStatePtr st, Method method,
                                                      std::string path, std::string bytes);

// The same for bytes that lie elsewhere: `body` is sent as it lies, and for the
// one repeat after a refresh `reread` (run on the blocking pool) makes the same
// bytes again, so that no copy of a large body is kept for a repeat that
// seldom comes.
awaitable<ApiResult<UploadStatusC>> request_with_body(
    AppStatePtr st, Method method, std::string path, std::span<const char> body,
    const std::function<ApiResult<std::span<const char>>()>& reread);

}  // namespace parlaneo::desktop
