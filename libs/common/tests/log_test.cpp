/*
 * Swaps spdlog's default logger for one writing to a string, then checks that `logger_for` reuses
 * one logger per name and writes through that sink.
 */
#include "parlaneo/common/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace parlaneo::common {
namespace {

TEST(Log, NamedLoggersShareTheDefaultSinks) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n|%l|%v");
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sink));
  // New spdlog loggers start at info, which would drop the debug line expected below.
  spdlog::default_logger()->set_level(spdlog::level::debug);

  auto& a = logger_for("parlaneo_test::one");
  auto& b = logger_for("parlaneo_test::one");
  EXPECT_EQ(&a, &b);
  a.debug("直连 accept 失败: {}", "x");
  EXPECT_EQ(out.str(), "parlaneo_test::one|debug|直连 accept 失败: x\n");
  spdlog::set_default_logger(previous);
}

}  // namespace
}  // namespace parlaneo::common
