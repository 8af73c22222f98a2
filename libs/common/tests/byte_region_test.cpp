/*
 * Checks ByteRegion through data(), size() and bytes(): a region can be written up to its last
 * byte, an empty one has a null pointer, and a move passes the same pointer on and leaves its
 * source empty.
 */
#include "parlaneo/common/byte_region.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace parlaneo::common {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(ByteRegion, EverySizeIsWholeAndWritableToItsLastByte) {
  // The sizes fall on both sides of 16 bytes and of 2 MiB, because from 2 MiB up the start address
  // must also be a multiple of 2 MiB.
  const std::size_t sizes[] = {1,        15,       16,           17,          4096,
                               64 << 10, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 8 * kMiB + 1};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    ByteRegion region(size);
    ASSERT_NE(region.data(), nullptr);
    ASSERT_EQ(region.size(), size);
    ASSERT_EQ(region.bytes().size(), size);
    std::memset(region.data(), 0xA5, size);
    EXPECT_EQ(region.data()[size - 1], 0xA5);
    if (size >= 2 * kMiB) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(region.data()) % (2 * kMiB), 0u)
          << "large regions start on a large page";
    }
  }
}

TEST(ByteRegion, EmptyRegionsHoldNothing) {
  ByteRegion none;
  ByteRegion zero(0);
  for (const ByteRegion* region : {&none, &zero}) {
    EXPECT_EQ(region->data(), nullptr);
    EXPECT_EQ(region->size(), 0u);
    EXPECT_TRUE(region->bytes().empty());
  }
}

TEST(ByteRegion, MovingHandsOverTheMappingOnce) {
  ByteRegion first(3 * kMiB);
  first.data()[5] = 7;
  std::uint8_t* const at = first.data();
  ByteRegion second(std::move(first));
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.data(), at);
  EXPECT_EQ(second.data()[5], 7);

  // The target holds 16 bytes of its own here, so the assignment replaces a live region.
  ByteRegion third(16);
  third = std::move(second);
  EXPECT_EQ(third.data(), at);
  EXPECT_EQ(third.size(), 3 * kMiB);
  third = ByteRegion();
  EXPECT_EQ(third.data(), nullptr);
}

}  // namespace
}  // namespace parlaneo::common
