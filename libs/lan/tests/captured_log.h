// The lines the LAN listener's logger writes while the object lives.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include "parlaneo/common/log.h"

namespace parlaneo::lan::testing {

class CapturedLog {
 public:
  // `pattern` as spdlog takes it: "%v" is the message alone, "%l" its level.
  explicit CapturedLog(const std::string& pattern = "%v")
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern(pattern);
    logger_.sinks().push_back(sink_);
  }
  ~CapturedLog() { std::erase(logger_.sinks(), sink_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() {
    logger_.flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  spdlog::logger& logger_ = common::logger_for("parlaneo_lan::listen");
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace parlaneo::lan::testing
