// The limit of open files raised to what the system allows the process.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "parlaneo/platform/platform.h"

namespace parlaneo::platform {
namespace {

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  for (rlim_t soft : {rlim_t{1024}, before.rlim_max}) {
    SCOPED_TRACE(soft);
    rlimit lowered = before;
    lowered.rlim_cur = std::min(soft, before.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto raised = raise_open_file_limit();
    ASSERT_TRUE(raised.has_value()) << raised.error().message();
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max) << "the hard limit stays";
    EXPECT_EQ(*raised, static_cast<std::uint64_t>(before.rlim_max));
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace parlaneo::platform
