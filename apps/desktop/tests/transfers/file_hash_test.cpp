// The SHA-256 of a whole local file, read ahead of a hashing thread or, for a
// small file, read and hashed on one thread.
#include "transfers/file_hash.h"

#include <gtest/gtest.h>

#include "transfers_fixture.h"

namespace parlaneo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TransfersTest;

// The program's blocks, and small ones that go round their buffers many times
// (one buffer alone: reading waits for each block's hash), each both ways: read
// and hashed on one thread, and with the hashing stage beside the reading (the
// small files of the last setting one way, the larger ones the other).
TEST_F(TransfersTest, HashCoversTheWholeFileAcrossBlockBoundaries) {
  const TransferTuning program;
  const struct {
    std::size_t block_bytes;
    std::size_t blocks;
    std::uint64_t inline_bytes;
  } settings[] = {
      {program.hash_block_bytes, program.hash_blocks, program.hash_inline_bytes},
      {program.hash_block_bytes, program.hash_blocks, 0},
      {5, 3, 0},
      {7, 1, 0},
      {5, 3, 20},
      {5, 3, UINT64_MAX},
  };
  for (const auto& setting : settings) {
    TransferTuning tuning;
    tuning.hash_block_bytes = setting.block_bytes;
    tuning.hash_blocks = setting.blocks;
    tuning.hash_inline_bytes = setting.inline_bytes;
    const std::size_t b = setting.block_bytes;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, b - 1, b, b + 1, 3 * b, 3 * b + 17}) {
      const std::string where = std::to_string(setting.blocks) + " x " + std::to_string(b) +
                                ", on one thread up to " + std::to_string(setting.inline_bytes) +
                                ", " + std::to_string(size) + " bytes";
      const std::string content = testing::pseudo_random_bytes(size, static_cast<unsigned>(size));
      const fs::path path = local_dir() / ("h" + std::to_string(size));
      testing::write_bytes(path, content);
      auto digest = block_on(sha256_file(path, std::nullopt, tuning));
      ASSERT_TRUE(digest) << where;
      EXPECT_EQ(*digest, testing::sha256_hex(content)) << where;
      auto measured = block_on(sha256_file(path, size, tuning));
      ASSERT_TRUE(measured) << where;
      EXPECT_EQ(*measured, *digest) << where;
      // A size measured before that is not the file's: nothing is hashed.
      for (std::uint64_t other : {std::uint64_t{size} + 1, std::uint64_t{size} - 1}) {
        if (other == UINT64_MAX) continue;  // below 0
        auto changed = block_on(sha256_file(path, other, tuning));
        ASSERT_FALSE(changed) << where;
        EXPECT_EQ(changed.error().kind, FileHashError::changed);
        EXPECT_EQ(changed.error().expected_size, other);
        EXPECT_EQ(changed.error().found_size, size);
      }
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
