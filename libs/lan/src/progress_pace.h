// Which of a transfer's progress reports are passed on: a frame is sent or received every
// few tens of microseconds, far more often than anyone reads a progress line, while on a
// slow link a MiB takes seconds and the progress must still move.
#pragma once

#include <chrono>
#include <cstdint>

namespace parlaneo::lan::detail {

// The first report and the last (all bytes done) always; between them none sooner than
// kLeast after the last one passed on, and then one once the bytes have grown by kBytes
// or, while they grow at all, once kMost has gone by, whichever comes first.
class ProgressPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kBytes = 1024 * 1024;
  static constexpr std::chrono::milliseconds kLeast{50};
  static constexpr std::chrono::milliseconds kMost{250};

  // Whether the report of `done` bytes of `total` at `now` is passed on; it counts as the
  // last one passed on when it is.
  bool due(std::uint64_t done, std::uint64_t total, Clock::time_point now = Clock::now()) {
    if (any_ && done < total && !grown_enough(done, now - at_)) return false;
    any_ = true;
    bytes_ = done;
    at_ = now;
    return true;
  }

 private:
  bool grown_enough(std::uint64_t done, Clock::duration since) const {
    if (since < kLeast || done == bytes_) return false;
    return done - bytes_ >= kBytes || since >= kMost;
  }

  bool any_ = false;
  std::uint64_t bytes_ = 0;
  Clock::time_point at_{};
};

}  // namespace parlaneo::lan::detail
