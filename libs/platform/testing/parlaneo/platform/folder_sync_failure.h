// A failing disk's folder syncs, for the tests of what the program does when its
// renames may not last.
#pragma once

#include <system_error>

#include "parlaneo/platform/file_faults.h"

namespace parlaneo::platform::testing {

// Every folder sync fails with `error` for the scope (none: they sync).
class ScopedFolderSyncFailure {
 public:
  explicit ScopedFolderSyncFailure(std::error_code error)
      : fault_([error](FileStep step, int) {
          return step == FileStep::folder_sync ? error : std::error_code{};
        }) {}

 private:
  ScopedFileFault fault_;
};

}  // namespace parlaneo::platform::testing
