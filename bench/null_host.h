// A host for the benchmarks that drive the core without a window: events go
// nowhere, and the application-data folder is the one given.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/host.h"

namespace parlaneo::desktop::bench {

class NullHost final : public AppHost {
 public:
  explicit NullHost(std::filesystem::path data) : data_(std::move(data)) {}
  std::expected<void, std::string> deliver_event(std::string_view, std::string,
                                                 std::string) override {
    return {};
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() override { return data_; }

 private:
  std::filesystem::path data_;
};

}  // namespace parlaneo::desktop::bench
