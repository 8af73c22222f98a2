/*
 * Builds the application state at startup and starts the background work on it. A missing data
 * folder, configuration or HTTP client stops the start, whereas a session that cannot be restored
 * just leaves the user signed out.
 */
#include "core/setup.h"

#include <system_error>

#include "core/device_key.h"
#include "core/services.h"
#include "core/session_store.h"
#include "core/starters.h"
#include "parlaneo/platform/platform.h"

namespace parlaneo::desktop {

namespace fs = std::filesystem;

std::expected<AppStatePtr, StartupStop> setup(AppHandle app) {
  auto folder = app->app_data_dir();
  if (!folder) return std::unexpected(StartupStop{"无法定位应用配置目录", folder.error()});

  (void)platform::create_folders_durably(*folder, platform::FileProtection::owner_only);

  auto config = load_or_create_config(*folder);
  if (!config) {
    return std::unexpected(
        StartupStop{"加载配置失败", config.error().context + ": " + config.error().error});
  }

  auto http = create_http_client();
  if (!http) return std::unexpected(StartupStop{"创建 HTTP 客户端失败", http.error()});

  auto st = std::make_shared<AppState>(app, std::move(*http), std::move(*config));

  if (auto session = restore_session(*folder)) {
    // Without both values, a key and a passed check, the session is still restored, only with no
    // direct identity.
    if (session->device_cert && session->ca_pub) {
      if (auto key = load_or_create_static_key(*folder)) {
        if (auto identity = check_local_identity(std::move(*key), *session->device_cert)) {
          st->set_direct_identity(std::move(identity), session->ca_pub);
        }
      }
    }
    // This blocks, so setup must not run on a worker thread. The session is in place before the
    // two services start.
    block_on(st->set_session(std::move(session)));
    start_ws_task(st);
    start_lan_service(st);
  }

  spawn_detached(check_for_update(st));
  return st;
}

}  // namespace parlaneo::desktop
