// The WebSocket notification channel.
#include "services.h"

namespace parlaneo::desktop {

awaitable<void> ws_connection_manager(AppStatePtr st, std::uint64_t generation) {
  // The notification channel is not part of this build yet: the manager ends
  // at once, as it does when it finds its generation stale.
  (void)st;
  (void)generation;
  co_return;
}

}  // namespace parlaneo::desktop
