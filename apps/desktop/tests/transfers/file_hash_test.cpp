// The SHA-256 of a whole local file, read ahead on a thread of its own.
#include <gtest/gtest.h>

#include "transfers/file_hash.h"
#include "transfers_fixture.h"

namespace parlaneo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TransfersTest;

TEST_F(TransfersTest, HashCoversTheWholeFileAcrossBlockBoundaries) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kHashReadBytes - 1, kHashReadBytes,
                           kHashReadBytes + 1, 3 * kHashReadBytes, 3 * kHashReadBytes + 17}) {
    const std::string content = testing::pseudo_random_bytes(size, static_cast<unsigned>(size));
    const fs::path path = local_dir() / ("h" + std::to_string(size));
    testing::write_bytes(path, content);
    auto digest = block_on(sha256_file(path));
    ASSERT_TRUE(digest) << size;
    EXPECT_EQ(*digest, testing::sha256_hex(content)) << size;
    auto measured = block_on(sha256_file(path, size));
    ASSERT_TRUE(measured) << size;
    EXPECT_EQ(*measured, *digest) << size;
    // A size measured before that is not the file's: nothing is hashed.
    for (std::uint64_t other : {std::uint64_t{size} + 1, std::uint64_t{size} - 1}) {
      if (other == UINT64_MAX) continue;  // below 0
      auto changed = block_on(sha256_file(path, other));
      ASSERT_FALSE(changed) << size;
      EXPECT_EQ(changed.error().kind, FileHashError::changed);
      EXPECT_EQ(changed.error().expected_size, other);
      EXPECT_EQ(changed.error().found_size, size);
    }
  }
  auto missing = block_on(sha256_file(local_dir() / "absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileHashError::open);
  EXPECT_EQ(file_hash_error_text(missing.error()), "打开文件失败：No such file or directory");
  auto folder = block_on(sha256_file(local_dir()));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, FileHashError::open);
  EXPECT_EQ(file_hash_error_text(folder.error()), "打开文件失败：Is a directory");
}

}  // namespace
}  // namespace parlaneo::desktop
