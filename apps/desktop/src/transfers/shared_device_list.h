// The account's device list as the sends of a burst ask for it: sends that start
// close together share one answer of the server instead of asking once each; the
// last successful answer, while it is recent, also tells a send, before its own
// answer comes, which devices the account named.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "core/runtime.h"
#include "parlaneo/common/hand_over.h"

namespace parlaneo::desktop {

class SharedDeviceList {
 public:
  using Clock = std::chrono::steady_clock;
  using Devices = std::vector<DeviceInfoC>;
  using Fetch = std::function<awaitable<ApiResult<Devices>>()>;

  // An answer serves the asks that come within `window` of its request being sent, and
  // tells which devices the account named for `trusted` after it (last_answer).
  SharedDeviceList(Clock::duration window, Clock::duration trusted,
                   std::function<Clock::time_point()> now = &Clock::now)
      : window_(window), trusted_(trusted), now_(std::move(now)) {}
  SharedDeviceList(const SharedDeviceList&) = delete;
  SharedDeviceList& operator=(const SharedDeviceList&) = delete;

  // The list for `key` (whose list it is: the account and its state): a successful
  // answer that is young enough and was asked at `not_before` or later, or the answer of
  // the request under way, or the answer of a request made now with `fetch`. A failed
  // answer goes only to the ask that made its request; the asks that waited for it then
  // make a request each.
  awaitable<ApiResult<Devices>> get(std::string key, Fetch fetch,
                                    Clock::time_point not_before = {});

  // The last successful answer, when it is `key`'s and as fresh as the session's own
  // view of the account: its request went out at `not_before` or later (when the session
  // last began to hear of the account's changes) and within `trusted` of now. The devices
  // that the account named last; none when there is no such answer, so that a device
  // removed from the account meanwhile is not taken for one of its own.
  std::optional<Devices> last_answer(const std::string& key, Clock::time_point not_before);

 private:
  using Waiter = common::HandOver<std::optional<Devices>>;
  // Whether the last answer serves an ask for `key` now; under the mutex.
  bool shares(const std::string& key, Clock::time_point not_before) const;
  // Ends the request under way and hands its answer (none: it failed) to its waiters.
  void finish(const std::string& key, Clock::time_point asked, std::optional<Devices> answer);

  const Clock::duration window_;
  const Clock::duration trusted_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  // The last successful answer: whose it is and when its request was sent.
  std::string answer_key_;
  Clock::time_point answer_asked_{};
  std::optional<Devices> answer_;
  // The request under way, if any, and the asks waiting for it.
  std::optional<std::string> asking_key_;
  std::vector<Waiter> waiters_;
};

}  // namespace parlaneo::desktop
