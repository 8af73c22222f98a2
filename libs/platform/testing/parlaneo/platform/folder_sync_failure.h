// A failing disk's folder syncs, for the tests of what the program does when its
// renames may not last.
#pragma once

#include <system_error>

#include "parlaneo/platform/file_io.h"

namespace parlaneo::platform::testing {

// Every folder sync fails with `error` for the scope.
class ScopedFolderSyncFailure {
 public:
  explicit ScopedFolderSyncFailure(std::error_code error) { inject_folder_sync_failure(error); }
  ~ScopedFolderSyncFailure() { inject_folder_sync_failure({}); }
  ScopedFolderSyncFailure(const ScopedFolderSyncFailure&) = delete;
  ScopedFolderSyncFailure& operator=(const ScopedFolderSyncFailure&) = delete;
};

}  // namespace parlaneo::platform::testing
