// Named loggers: one spdlog logger per log target (such as "parlaneo_lan::listen"),
// created on first use with the sinks and level of the default logger at that moment.
#pragma once

#include <spdlog/logger.h>
#include <string_view>

namespace parlaneo::common {

spdlog::logger& logger_for(std::string_view target);

}  // namespace parlaneo::common
