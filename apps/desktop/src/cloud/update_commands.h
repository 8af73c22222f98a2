// The command that installs the update announced at start-up.
#pragma once

#include "cloud/commands.h"
#include "update/updater.h"

namespace parlaneo::desktop {

// The command install_update: takes the pending update, downloads, verifies
// and installs it, writes the receipts of direct receptions still on their
// way, then restarts. A failure puts the update back.
awaitable<CommandResult> install_update(AppStatePtr st);
awaitable<CommandResult> install_update_with(AppStatePtr st, UpdaterOptions options);

}  // namespace parlaneo::desktop
