// Cloud downloads of files and transfers.
#include <nlohmann/json.hpp>

#include "services.h"

namespace parlaneo::desktop {

awaitable<void> receive_task(AppStatePtr st, DownloadJob job) {
  st->finish_download(job.kind + ":" + job.id);
  (void)emit_event(st->app, "receive-failed",
                   json_text(nlohmann::json{{"error", "下载尚不可用"}, {"transfer_id", job.id}}));
  co_return;
}

}  // namespace parlaneo::desktop
