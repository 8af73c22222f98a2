/*
 * Chooses the message users see for a file error code.
 */
#include "core/file_io.h"

namespace parlaneo::desktop {

std::string error_text(const std::error_code& ec) {
  using platform::FileError;
  // Error numbers mean something only within their category, so a system error that shares a
  // number with a FileError must not reach the switch.
  if (ec.category() != platform::file_error_category()) return ec.message();
  switch (static_cast<FileError>(ec.value())) {
    case FileError::ended_early: return "文件比预期短，读取期间被改动";
    case FileError::fifo: return "不是普通文件（命名管道）";
    case FileError::char_device: return "不是普通文件（字符设备）";
    case FileError::block_device: return "不是普通文件（块设备）";
    case FileError::socket: return "不是普通文件（套接字）";
    case FileError::not_regular: return "不是普通文件";
    case FileError::too_large: break;
  }
  return ec.message();
}

}  // namespace parlaneo::desktop
