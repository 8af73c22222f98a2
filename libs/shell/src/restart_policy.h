// Whether the page may be loaded again after its web process ended. A page
// whose process dies over and over (a driver that crashes at every frame, a
// page that runs out of memory at once) would otherwise be reloaded without
// end: after `limit` ends within `window` the page stays down.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <utility>

namespace parlaneo::shell {

class RestartPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RestartPolicy(std::function<Clock::time_point()> now = Clock::now,
                         std::size_t limit = 3,
                         Clock::duration window = std::chrono::minutes(1))
      : now_(std::move(now)), limit_(limit), window_(window) {}

  // Records one end of the page's process; true when the page may be loaded
  // again, false when this end is the limit's within the window. Once it has
  // answered false it answers false for good.
  bool reload_after_end() {
    if (given_up_) return false;
    const Clock::time_point at = now_();
    ends_.push_back(at);
    while (!ends_.empty() && at - ends_.front() >= window_) ends_.pop_front();
    if (ends_.size() >= limit_) given_up_ = true;
    return !given_up_;
  }

  bool given_up() const { return given_up_; }

 private:
  std::function<Clock::time_point()> now_;
  std::size_t limit_;
  Clock::duration window_;
  std::deque<Clock::time_point> ends_;  // within the window, oldest first
  bool given_up_ = false;
};

}  // namespace parlaneo::shell
