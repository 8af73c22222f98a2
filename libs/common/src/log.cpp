#include "parlaneo/common/log.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>

namespace parlaneo::common {

spdlog::logger& logger_for(std::string_view target) {
  static std::mutex mutex;
  const std::string name(target);
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return *existing;
  auto base = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  logger->set_level(base->level());
  logger->flush_on(base->flush_level());
  spdlog::register_logger(logger);
  // The registry keeps the logger alive for the rest of the program.
  return *logger;
}

}  // namespace parlaneo::common
