// Shared helpers of the desktop tests: temporary folders, environment
// overrides and a host that records events.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/host.h"
#include "parlaneo/platform/testing.h"

namespace parlaneo::desktop::testing {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using platform::testing::hand_to_unprivileged;
using platform::testing::run_unprivileged;

// A host whose events are kept for inspection.
class RecordingHost final : public AppHost {
 public:
  explicit RecordingHost(std::filesystem::path data) : data_(std::move(data)) {}

  std::expected<void, std::string> deliver_event(std::string_view name, std::string payload,
                                                 std::string supersede_key) override {
    if (on_event) on_event(name, payload);
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::move(payload));
    supersede_keys_.push_back(std::move(supersede_key));
    return {};
  }
  // Runs inside the emission, before the event is recorded (set while no
  // event can be emitted).
  std::function<void(std::string_view name, const std::string& payload)> on_event;
  std::expected<std::filesystem::path, std::string> app_data_dir() override { return data_; }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The key each event came with, in the order of events().
  std::vector<std::string> supersede_keys() {
    std::lock_guard lock(mutex_);
    return supersede_keys_;
  }

 private:
  std::filesystem::path data_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> supersede_keys_;
};

}  // namespace parlaneo::desktop::testing
