// The fault that test programs set for the platform's file steps: the one
// definition of the hook that the library asks when it is linked in.
#include "parlaneo/platform/file_faults.h"

#include <memory>
#include <mutex>
#include <utility>

namespace parlaneo::platform {
namespace {

std::mutex fault_mutex;
// Shared, so that a step asking it while the scope ends keeps it alive.
std::shared_ptr<const testing::FileFault> current_fault;

std::shared_ptr<const testing::FileFault> fault_now() {
  std::lock_guard lock(fault_mutex);
  return current_fault;
}

void set_fault(std::shared_ptr<const testing::FileFault> fault) {
  std::lock_guard lock(fault_mutex);
  current_fault = std::move(fault);
}

}  // namespace

namespace testing {

ScopedFileFault::ScopedFileFault(FileFault fault) {
  set_fault(std::make_shared<const FileFault>(std::move(fault)));
}

ScopedFileFault::~ScopedFileFault() { set_fault(nullptr); }

}  // namespace testing

std::error_code detail::injected_fault(testing::FileStep step, int fd) {
  const auto fault = fault_now();
  if (!fault || !*fault) return {};
  return (*fault)(step, fd);
}

}  // namespace parlaneo::platform
