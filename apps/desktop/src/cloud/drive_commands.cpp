// Browsing and managing the cloud drive: listing and search, folders, renaming,
// the trash, the storage used and thumbnail addresses.
#include <string_view>
#include <utility>

#include "cloud/api.h"
#include "cloud/cloud_commands.h"
#include "cloud/url_path.h"
#include "core/config.h"

namespace parlaneo::desktop {

using nlohmann::json;

namespace {

// Turns the drive commands into single HTTP requests; only thumb_url sends none and builds an
// address from the signed-in session. The commands prepare a path and perhaps a body, then hand
// back the task of pass_through, which answers with the server's JSON, or of act, which answers
// null. In both, a failed request becomes its error message. The helper here writes a missing
// optional as null, so its key still appears in the body.
json or_null(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace

awaitable<CommandResult> pass_through(AppStatePtr st, Method method, std::string path,
                                      std::optional<json> body) {
  auto request = api_request_json(std::move(st), method, std::move(path), std::move(body));
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(std::move(answer.error().message));
  co_return JsonText(*answer);
}

// Awaits the request only for its outcome and drops the server's answer, so a command whose caller
// needs anything from that answer has to use pass_through.
awaitable<CommandResult> act(AppStatePtr st, Method method, std::string path,
                             std::optional<json> body) {
  auto request = api_request_json(std::move(st), method, std::move(path), std::move(body));
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(std::move(answer.error().message));
  co_return JsonText(json(nullptr));
}

// An empty folder id or a blank search adds nothing, leaving the bare path. Folder "f1" with " cat
// " gives "/api/v1/cloud?folder_id=f1&q=" and the encoded "cat".
std::string cloud_list_path(const std::optional<std::string>& folder_id,
                            const std::optional<std::string>& q) {
  std::string query;
  if (folder_id && !folder_id->empty()) query = "folder_id=" + encode_segment(*folder_id);
  if (q) {
    std::string_view text = trim_unicode_white_space(*q);
    if (!text.empty()) {
      if (!query.empty()) query += '&';
      query += "q=" + encode_all_bytes(text);
    }
  }
  std::string path = "/api/v1/cloud";
  if (!query.empty()) path += "?" + query;
  return path;
}

// The request commands hand back the helper's task itself, so that no
// temporary lives inside a co_await expression.
awaitable<CommandResult> cloud_list(AppStatePtr st, std::optional<std::string> folder_id,
                                    std::optional<std::string> q) {
  // The path is complete before the task is returned, so the task does not depend on this
  // function's parameters, which end with the call.
  return pass_through(std::move(st), Method::get, cloud_list_path(folder_id, q), std::nullopt);
}

awaitable<CommandResult> folder_create(AppStatePtr st, std::optional<std::string> parent_id,
                                       std::string name) {
  json body = {{"name", std::move(name)}, {"parent_id", or_null(parent_id)}};
  return pass_through(std::move(st), Method::post, "/api/v1/cloud/folders", std::move(body));
}

awaitable<CommandResult> folder_delete(AppStatePtr st, std::string folder_id) {
  return act(std::move(st), Method::delete_, api_path("/api/v1/cloud/folders/", folder_id),
             std::nullopt);
}

awaitable<CommandResult> file_update(AppStatePtr st, std::string file_id,
                                     std::optional<std::string> name,
                                     std::optional<std::string> folder_id) {
  // Both keys are sent every time: a call with only the name "b.txt" sends folder_id as null
  // beside it.
  json body = {{"folder_id", or_null(folder_id)}, {"name", or_null(name)}};
  return act(std::move(st), Method::patch, api_path("/api/v1/files/", file_id), std::move(body));
}

awaitable<CommandResult> file_delete(AppStatePtr st, std::string file_id) {
  return act(std::move(st), Method::delete_, api_path("/api/v1/files/", file_id), std::nullopt);
}

awaitable<CommandResult> file_restore(AppStatePtr st, std::string file_id) {
  return act(std::move(st), Method::post, api_path("/api/v1/files/", file_id, "/restore"),
             std::nullopt);
}

// Uses POST on a path of its own, because DELETE on the plain file path is what file_delete sends.
awaitable<CommandResult> file_purge(AppStatePtr st, std::string file_id) {
  return act(std::move(st), Method::post, api_path("/api/v1/files/", file_id, "/purge"),
             std::nullopt);
}

awaitable<CommandResult> trash_list(AppStatePtr st) {
  return pass_through(std::move(st), Method::get, "/api/v1/cloud/trash", std::nullopt);
}

awaitable<CommandResult> usage(AppStatePtr st) {
  return pass_through(std::move(st), Method::get, "/api/v1/usage", std::nullopt);
}

awaitable<CommandResult> thumb_url(AppStatePtr st, std::string file_id) {
  auto session = co_await st->get_session_snapshot();
  if (!session) co_return std::unexpected(std::string("未登录"));
  // The API path starts with "/", so a base that kept its trailing slash would give "//api".
  std::string base = st->server_url_snapshot();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The token travels in the query, so the finished address carries the access token of the
  // session as it was at this call.
  std::string url = base + api_path("/api/v1/files/", file_id, "/thumb?token=") +
                    encode_segment(session->access_token);
  co_return JsonText(json(std::move(url)));
}

}  // namespace parlaneo::desktop
