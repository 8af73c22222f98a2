#include <gtest/gtest.h>
#include "parlaneo/fake_cloud/fake_cloud.h"
TEST(FakeCloudTest, Starts) { parlaneo::fake_cloud::FakeCloud cloud; }
