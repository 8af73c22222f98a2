// The LAN direct service of the application.
#include "logging.h"
#include "services.h"

namespace parlaneo::desktop {

awaitable<void> run_lan_service(AppStatePtr st, std::uint64_t generation, DirectIdentity identity,
                                std::string ca_pub) {
  (void)identity;
  (void)ca_pub;
  if (st->lan_generation.load() != generation) co_return;
  log_target("parlaneo_desktop::lan_manager").info("LAN 直连服务已停止");
  co_return;
}

}  // namespace parlaneo::desktop
