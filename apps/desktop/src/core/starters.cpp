/*
 * Launches the detached coroutines for the WebSocket channel, the LAN service and single
 * downloads. The two services take a fresh generation number from the shared state at each start,
 * while a download first claims its key there.
 */
#include "core/starters.h"

#include "core/logging.h"
#include "core/services.h"

namespace parlaneo::desktop {

void start_ws_task(AppStatePtr st) {
  // fetch_add returns the old value, so the first start runs as generation 1.
  const std::uint64_t generation = st->ws_generation.fetch_add(1) + 1;
  spawn_detached(ws_connection_manager(std::move(st), generation));
}

void start_lan_service(const AppStatePtr& st) {
  auto [identity, ca_pub] = st->direct_identity();
  if (!identity || !ca_pub) {
    log_target("parlaneo_desktop::state")
        .info("缺少直连身份（未上报设备公钥或无证书），跳过 LAN 服务");
    return;
  }
  const std::uint64_t generation = st->lan_generation.fetch_add(1) + 1;
  spawn_detached(run_lan_service(st, generation, std::move(*identity), std::move(*ca_pub)));
}

void spawn_download_once(const AppStatePtr& st, const std::string& kind, const std::string& id,
                         const std::string& name, std::uint64_t size, const std::string& sha256,
                         bool ack) {
  // The claim comes before the spawn, so a repeated kind and id starts no second task.
  if (!st->begin_download(kind + ":" + id)) return;
  spawn_detached(receive_task(st, DownloadJob{kind, id, name, size, sha256, ack}));
}

}  // namespace parlaneo::desktop
