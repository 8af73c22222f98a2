// The signals by which others end a program: SIGTERM (the end of a desktop
// session, kill, a service manager), SIGINT (a terminal's Ctrl-C) and SIGHUP
// (its closing). Their default action ends the process on the spot, with
// whatever it still meant to write. Once watched, the first of them is handed
// to the program instead, which ends in its own way; a second one, of any of
// the three, ends the process at once, as the default action would have.
#pragma once

#include <csignal>
#include <functional>

#include "parlaneo/shell/shell.h"

namespace parlaneo::shell {

inline constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Watches the three signals from now on, for the rest of the process, at most
// once per process. `first` runs once, on a thread of its own, with the first
// of them that came. Throws std::system_error when the watch cannot be set up
// (the signals then keep their default action).
void watch_end_signals(std::function<void(int signal)> first);

}  // namespace parlaneo::shell
