// The intervals of the window's traffic with its page, together in one place,
// passed in with the window's options (ShellOptions::tuning). Figures in
// bench/README.md.
#pragma once

#include <chrono>

namespace parlaneo::shell {

struct ShellTuning {
  // The shortest time between two hand-overs of events to the page: one
  // frame. Chosen with the clicks on the main tabs during direct sends into
  // the window (`bench/run-window-clicks`); with it a 24 MiB download reached
  // the page as 11 progress events instead of about 385.
  std::chrono::microseconds events_interval{1'000'000 / 60};

  // How long a script context WebKit handed over is trusted to still be the
  // one it reads answers with. WebKit keeps one shared context for the values
  // it passes to and from this side and replaces it after ten seconds without
  // use; a value made in a replaced context would be read across two script
  // heaps, which corrupts memory. Well inside those ten seconds; a margin of
  // safety, not a measured value.
  std::chrono::microseconds script_context_trust{2'000'000};
};

}  // namespace parlaneo::shell
