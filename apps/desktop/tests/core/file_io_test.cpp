// Opening files to read for a transfer: regular files only, never a wait on a
// FIFO, and reads that block as a file's do.
#include "core/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "test_support.h"

namespace parlaneo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(OpenForReading, RegularFilesOnlyAndTheirReadsBlock) {
  TempDir dir;
  const fs::path file = dir.path() / "photo.jpg";
  std::ofstream(file) << "content";
  const fs::path link = dir.path() / "link";
  fs::create_symlink(file, link);
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);

  struct Case {
    const char* name;
    fs::path path;
    std::error_code error;  // none: opened
  };
  const Case cases[] = {
      {"regular file", file, {}},
      {"link to a regular file", link, {}},
      {"FIFO, no writer waited for", fifo, not_regular_file_error(S_IFIFO)},
      {"folder", folder, std::make_error_code(std::errc::is_a_directory)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_for_reading(c.path);
    if (c.error) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), c.error) << opened.error().message();
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // On FUSE and network file systems a non-blocking read may answer EAGAIN.
    EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
    char buffer[16];
    auto read = read_full(opened->get(), buffer, sizeof buffer);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::string(buffer, *read), "content");
  }
}

}  // namespace
}  // namespace parlaneo::desktop
