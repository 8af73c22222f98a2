// What the process sets up for itself: its limit of open files, and the names
// and alternate signal stacks of its threads.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "parlaneo/platform/platform.h"

namespace parlaneo::platform {

std::expected<std::uint64_t, std::error_code> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

void name_this_thread(std::string_view role) {
  std::string name = "ts-";
  name.append(role.substr(0, 15 - name.size()));
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

namespace {
// One page below the stack stays unmapped: a handler that overflows the
// alternate stack faults there instead of writing into other memory.
std::size_t guard_bytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
}  // namespace

AlternateSignalStack::AlternateSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  const std::size_t guard = guard_bytes();
  // Pages are only backed once a handler touches them.
  void* mapping = ::mmap(nullptr, guard + kBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return;
  ::mprotect(mapping, guard, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + guard;
  stack.ss_size = kBytes;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, guard + kBytes);
    return;
  }
  mapping_ = mapping;
}

AlternateSignalStack::~AlternateSignalStack() {
  if (mapping_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  if (::sigaltstack(&off, nullptr) != 0) return;  // in use: kept until the process ends
  ::munmap(mapping_, guard_bytes() + kBytes);
}

}  // namespace parlaneo::platform
