// Share links of files in the cloud drive.
#include "cloud/cloud_commands.h"
#include "cloud/url_path.h"

namespace parlaneo::desktop {

using nlohmann::json;

// Creates and revokes share links through the drive's request helpers: creation answers with the
// server's JSON and revoking with null, while an absent expires_hours is sent as null and 0 stays
// 0.
awaitable<CommandResult> share_create(AppStatePtr st, std::string file_id,
                                      std::optional<std::int64_t> expires_hours) {
  json body = {{"expires_hours", expires_hours ? json(*expires_hours) : json(nullptr)},
               {"file_id", std::move(file_id)}};
  return pass_through(std::move(st), Method::post, "/api/v1/shares", std::move(body));
}

awaitable<CommandResult> share_revoke(AppStatePtr st, std::string share_id) {
  return act(std::move(st), Method::delete_, api_path("/api/v1/shares/", share_id), std::nullopt);
}

}  // namespace parlaneo::desktop
