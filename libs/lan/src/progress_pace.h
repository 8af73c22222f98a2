// Which of a transfer's progress reports are passed on: a frame is sent or received every
// few tens of microseconds, far more often than anyone reads a progress line.
#pragma once

#include <chrono>
#include <cstdint>

namespace parlaneo::lan::detail {

// The first report and the last (all bytes done) always; between them one once the bytes
// have grown by kBytes since the last one passed on and kInterval has gone by, whichever
// comes later.
class ProgressPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kBytes = 1024 * 1024;
  static constexpr std::chrono::milliseconds kInterval{50};

  // Whether the report of `done` bytes of `total` at `now` is passed on; it counts as the
  // last one passed on when it is.
  bool due(std::uint64_t done, std::uint64_t total, Clock::time_point now = Clock::now()) {
    if (any_ && done < total && (done - bytes_ < kBytes || now - at_ < kInterval)) return false;
    any_ = true;
    bytes_ = done;
    at_ = now;
    return true;
  }

 private:
  bool any_ = false;
  std::uint64_t bytes_ = 0;
  Clock::time_point at_{};
};

}  // namespace parlaneo::lan::detail
