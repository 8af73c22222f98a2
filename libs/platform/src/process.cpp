// What the process sets up for itself: its limit of open files, the names
// and alternate signal stacks of its threads, and its replacement by another
// program.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal.h"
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

namespace detail {

DescriptorCalls system_descriptor_calls() {
  return DescriptorCalls{
      .unshare = [](int flags) { return ::unshare(flags); },
      .close_range = [](unsigned first, unsigned last,
                        int flags) { return ::close_range(first, last, flags); },
  };
}

std::error_code mark_close_on_exec_from(unsigned first, const DescriptorCalls& calls) {
  if (calls.close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return {};
  // Older kernels: ENOSYS before 5.9, EINVAL for the flag before 5.11; or a
  // filter that refuses the call.
  const auto mark = [](int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  };
  if (DIR* listing = ::opendir("/proc/thread-self/fd")) {
    // The calling thread's own table (/proc/self is the main thread's);
    // numbers first, marks after, so the listing does not change while it is read.
    std::vector<int> open;
    while (const dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd >= static_cast<long>(first)) {
        open.push_back(static_cast<int>(fd));
      }
    }
    ::closedir(listing);  // its own descriptor is close-on-exec already
    for (int fd : open) mark(fd);
    return {};
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {errno, std::system_category()};
  for (rlim_t fd = first; fd < limit.rlim_cur; ++fd) mark(static_cast<int>(fd));
  return {};
}

namespace {

// Gives the calling thread a private copy of the descriptor table with every
// descriptor from 3 on marked close-on-exec; where the system refuses a private
// copy (container runtimes and sandboxes refuse unshare), marks the shared one.
std::error_code mark_table_for_exec(const DescriptorCalls& calls) {
  if (calls.unshare(CLONE_FILES) == 0) return mark_close_on_exec_from(3, calls);
  // The same in one call, which filters that refuse unshare often allow.
  if (calls.close_range(3, ~0U, CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC) == 0) return {};
  return mark_close_on_exec_from(3, calls);
}

}  // namespace

std::error_code replace_program(const std::filesystem::path& path,
                                std::span<const std::string> args, const DescriptorCalls& calls) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The exec runs on a thread of its own that first takes a private copy of
  // the descriptor table and marks that copy. A descriptor another thread
  // opens meanwhile goes into the shared table, which ends with the exec, so
  // none slips in between the marking and the exec. A failed exec leaves the
  // copy behind with its thread, and the process's own table as it was; the
  // thread therefore cannot be one that goes on to other work (the thread
  // facility's), and is named and given its alternate stack here. Where no
  // private copy is allowed the shared table is marked instead: the restart
  // still happens, a descriptor opened during it may reach the new program,
  // and a failed exec leaves the process's descriptors marked.
  int error = 0;
  try {
    std::thread([&] {
      const AlternateSignalStack signal_stack;
      name_this_thread("restart");
      if (std::error_code ec = mark_table_for_exec(calls)) {
        error = ec.value();
        return;
      }
      // The new program starts with no signal blocked, whatever this thread
      // inherited from the one that asked for the restart.
      sigset_t none;
      ::sigemptyset(&none);
      ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
      ::execv(path.c_str(), argv.data());
      error = errno;
    }).join();
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {error, std::system_category()};
}

}  // namespace detail

std::error_code replace_program(const std::filesystem::path& path,
                                std::span<const std::string> args) {
  return detail::replace_program(path, args, detail::system_descriptor_calls());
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
