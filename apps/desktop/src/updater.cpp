// The update check.
#include <boost/asio/steady_timer.hpp>

#include "logging.h"
#include "services.h"

namespace parlaneo::desktop {

// Contacts no server: after five seconds it logs that the check did not complete, and nothing is
// stored or announced.
awaitable<void> check_for_update(AppStatePtr st) {
  (void)st;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(5));
  co_await timer.async_wait(asio::use_awaitable);
  log_target("parlaneo_desktop::updater").info("更新检查未完成: {}", "更新组件不可用");
}

}  // namespace parlaneo::desktop
