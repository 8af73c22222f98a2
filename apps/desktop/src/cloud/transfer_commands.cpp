// Sending a local file, recording a relay transfer of a cloud file, the
// transfer history, and downloads of cloud files and archived transfers.
#include <limits>

#include "cloud/cloud_commands.h"
#include "cloud/url_path.h"
#include "core/services.h"
#include "core/starters.h"

namespace parlaneo::desktop {

using nlohmann::json;

namespace {

// A missing key, a value of another type and a record that is not an object all give nothing, so
// callers need no checks of their own before reading an answer.
std::optional<std::string> string_at(const json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A whole number of bytes; a fraction, an exponent, another type, a number
// beyond the signed 64-bit range and a negative number all mean unknown.
std::uint64_t size_at(const json& record) {
  // A JSON text of 1.0 or 1e3 is held as a floating-point number, so it passes both integer tests
  // below and ends as 0.
  if (!record.is_object()) return 0;
  auto it = record.find("size_bytes");
  if (it == record.end()) return 0;
  if (it->is_number_unsigned()) {
    auto size = it->get<std::uint64_t>();
    // 9223372036854775807 is kept; 9223372036854775808, one more, becomes 0.
    return size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? size : 0;
  }
  if (it->is_number_integer()) {
    auto size = it->get<std::int64_t>();
    return size < 0 ? 0 : static_cast<std::uint64_t>(size);
  }
  return 0;
}

}  // namespace

// Reading cannot fail: each absent or mistyped field takes its fallback, so an empty object gives
// the name "file", size 0 and an empty hash. The key of the name is a parameter because transfers
// use "file_name" and cloud files "name".
DownloadRecord read_download_record(const json& record, const char* name_key) {
  return DownloadRecord{string_at(record, name_key).value_or("file"), size_at(record),
                        string_at(record, "sha256").value_or("")};
}

awaitable<CommandResult> send_file(AppStatePtr st, std::string path,
                                   std::optional<std::string> folder_id, bool send_to_devices) {
  auto session = co_await st->get_session_snapshot();
  if (!session) co_return std::unexpected(std::string("未登录"));
  std::string job_id = Uuid::random_v4().to_string();
  // The job runs detached, so the command answers with its id at once. Success here means that the
  // job was started; a later failure of the job cannot show in this answer.
  spawn_detached(send_job(st, job_id, std::move(path), std::move(folder_id), send_to_devices));
  co_return JsonText(json(std::move(job_id)));
}

awaitable<CommandResult> send_cloud_file(AppStatePtr st, std::string file_id) {
  // The id travels in the JSON body, so it needs no path encoding, unlike the ids put into request
  // paths below.
  json body = {{"file_id", std::move(file_id)}, {"path_kind", "relay"}};
  return pass_through(std::move(st), Method::post, "/api/v1/transfers", std::move(body));
}

awaitable<CommandResult> list_transfers(AppStatePtr st, std::string direction) {
  return pass_through(std::move(st), Method::get,
                      "/api/v1/transfers?direction=" + encode_segment(direction), std::nullopt);
}

awaitable<CommandResult> redownload(AppStatePtr st, std::string transfer_id) {
  std::string path = api_path("/api/v1/transfers/", transfer_id);
  auto request = api_request_json(st, Method::get, std::move(path), std::nullopt);
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(std::move(answer.error().message));
  // A missing or non-text status compares unequal as well, so it is refused like any other state.
  if (string_at(*answer, "file_status") != "archived") {
    co_return std::unexpected(std::string("文件未归档，无法下载"));
  }
  DownloadRecord record = read_download_record(*answer, "file_name");
  // The record is read before the download is spawned, and the null answer does not wait for the
  // file.
  spawn_download_once(st, "transfer", transfer_id, record.name, record.size, record.sha256, true);
  co_return JsonText(json(nullptr));
}

awaitable<CommandResult> download_cloud_file(AppStatePtr st, std::string file_id) {
  std::string path = api_path("/api/v1/files/", file_id);
  auto request = api_request_json(st, Method::get, std::move(path), std::nullopt);
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(std::move(answer.error().message));
  // Unlike `redownload`, no status is tested here: any successful answer starts the download.
  DownloadRecord record = read_download_record(*answer, "name");
  spawn_download_once(st, "file", file_id, record.name, record.size, record.sha256, false);
  co_return JsonText(json(nullptr));
}

}  // namespace parlaneo::desktop
