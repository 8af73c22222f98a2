// Where the file steps ask for a fault a test has set. The hook is defined
// only in the library that test programs link (testing/src/file_faults.cpp);
// in the program it is absent, and each step costs one test of its address.
#pragma once

#include <system_error>

#include "parlaneo/platform/file_faults.h"

namespace parlaneo::platform::detail {

[[gnu::weak]] std::error_code injected_fault(testing::FileStep step, int fd);

// The fault for the step on `fd`; none in the program.
inline std::error_code fault_for(testing::FileStep step, int fd) {
  if (&injected_fault == nullptr) return {};
  return injected_fault(step, fd);
}

}  // namespace parlaneo::platform::detail
