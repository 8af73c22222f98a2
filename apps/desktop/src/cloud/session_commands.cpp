// Ending a sign-in.
#include "cloud/api.h"
#include "cloud/commands.h"
#include "core/session_store.h"

namespace parlaneo::desktop {

awaitable<CommandResult> logout(AppHandle app, AppStatePtr st) {
  if (auto session = co_await st->get_session_snapshot()) {
    // The server is told, whatever it answers.
    nlohmann::json body = {{"refresh_token", session->refresh_token}};
    (void)co_await public_request_json(st->http, st->server_url_snapshot(), Method::post,
                                       std::string("/api/v1/auth/logout"), std::move(body));
  }
  co_await st->set_session(std::nullopt);
  // The credential-store entry goes even when the folder is not known.
  clear_session(resolve_app_data_dir(app));
  st->ws_generation.fetch_add(1);
  st->lan_generation.fetch_add(1);
  (void)emit_event(app, "logged-out", "null");
  co_return nlohmann::json(nullptr);
}

}  // namespace parlaneo::desktop
