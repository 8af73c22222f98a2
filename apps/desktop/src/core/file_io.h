// The texts users see for failed file access. Files are opened, read and
// written through the platform's descriptor access
// (parlaneo/platform/file_io.h); its errors reach the user in this program's
// words where it has its own (a file that is not a regular file, or that ended
// before the bytes asked for), and in the system's otherwise.
#pragma once

#include <string>
#include <system_error>

#include "parlaneo/platform/file_io.h"

namespace parlaneo::desktop {

using platform::UniqueFd;

// The message of an error, as users see it after a prefix ("打开文件失败：…").
std::string error_text(const std::error_code& ec);

}  // namespace parlaneo::desktop
