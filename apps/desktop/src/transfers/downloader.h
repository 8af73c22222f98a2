// Cloud downloads: fetching a file or a transfer's file into the download
// folder with resume, checksum and a name that takes nothing away from files
// already there, and the "receive-progress" events they report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cloud/api.h"
#include "core/services.h"
#include "transfers/tuning.h"

namespace parlaneo::desktop {

// The request path of the job's content: "/api/v1/transfers/{id}/download" for
// kind "transfer", "/api/v1/files/{id}/download" for any other kind; the id is
// encoded as one path segment.
std::string download_path(const DownloadJob& job);

// The partial file of a job in `folder`. It belongs to the job's kind and id
// alone, so that no two running receptions share one, while a later attempt
// for the same kind and id continues it.
std::filesystem::path download_part_path(const std::filesystem::path& folder,
                                         const DownloadJob& job);

// Downloads the job's content, checks it and moves it to a free name in the
// download folder; acknowledges the transfer afterwards when the job asks for
// it. Returns the path of the saved file. The body is written and hashed in
// the batches `tuning` sets.
awaitable<ApiResult<std::filesystem::path>> download_file(AppStatePtr st, DownloadJob job,
                                                          TransferTuning tuning = {});

// One "receive-progress" {bytes, name, total, transfer_id}.
void emit_download_progress(const AppStatePtr& st, const std::string& id, const std::string& name,
                            std::uint64_t total, std::uint64_t bytes);

}  // namespace parlaneo::desktop
