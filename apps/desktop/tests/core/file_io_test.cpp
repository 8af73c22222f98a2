// The texts users see for failed file access: the kinds of file that are not
// regular files, and a file that ended early, in the program's words; every
// other error in the system's.
#include "core/file_io.h"

#include <gtest/gtest.h>

namespace parlaneo::desktop {
namespace {

using platform::FileError;

TEST(ErrorText, SaysWhatKindOfFileItWasOrWhatTheSystemSaid) {
  const struct {
    std::error_code error;
    const char* text;
  } cases[] = {
      {make_error_code(FileError::fifo), "不是普通文件（命名管道）"},
      {make_error_code(FileError::char_device), "不是普通文件（字符设备）"},
      {make_error_code(FileError::block_device), "不是普通文件（块设备）"},
      {make_error_code(FileError::socket), "不是普通文件（套接字）"},
      {make_error_code(FileError::not_regular), "不是普通文件"},
      {make_error_code(FileError::ended_early), "文件比预期短，读取期间被改动"},
      {std::make_error_code(std::errc::is_a_directory), "Is a directory"},
      {std::error_code(ENOSPC, std::system_category()), "No space left on device"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.error), c.text) << c.error.message();
}

}  // namespace
}  // namespace parlaneo::desktop
