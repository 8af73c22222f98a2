// A failing disk, for the tests of what the program does when its files'
// steps fail: every folder sync, write, write-out of a written range and
// data sync of the platform's file access first asks the fault set here.
// Only test programs link it (parlaneo_platform_testing); the program itself
// has no hook.
#pragma once

#include <functional>
#include <system_error>

namespace parlaneo::platform::testing {

// The steps a fault can stand in for.
enum class FileStep {
  folder_sync,  // sync_folder and sync_folder_shared (the folder's descriptor)
  write,        // write_all
  write_out,    // WriteBehind's write-out of a range and its wait for it
  data_sync,    // sync_data
};

// What the step on descriptor `fd` reports instead of being done; none: it is
// done. It runs on the thread of the step, while the step waits for it.
using FileFault = std::function<std::error_code(FileStep step, int fd)>;

// Every step asks `fault` for the scope (one scope at a time).
class ScopedFileFault {
 public:
  explicit ScopedFileFault(FileFault fault);
  ~ScopedFileFault();
  ScopedFileFault(const ScopedFileFault&) = delete;
  ScopedFileFault& operator=(const ScopedFileFault&) = delete;
};

}  // namespace parlaneo::platform::testing

namespace parlaneo::platform::detail {

// The fault a test has set for the step; none without one.
std::error_code injected_fault(testing::FileStep step, int fd);

}  // namespace parlaneo::platform::detail
