/*
 * Moves the calling thread into a fresh network namespace and runs child processes whose standard
 * input and output are pipes held by the parent. The namespace setup uses the same child class to
 * run its ip commands, which land in the new namespace because children inherit it from the thread
 * that spawns them. A child is spawned, talked to line by line and then waited for; whatever is
 * still open or running at destruction is closed, killed and reaped.
 */
#include "netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

extern char** environ;

namespace parlaneo::mdns::test {

namespace {

int run(const std::vector<std::string>& argv) {
  auto child = Child::spawn(argv);
  if (!child) return -1;
  // On a timeout the result is -1 and the destructor of child kills the command, so nothing
  // outlives this call.
  auto status = child->wait(std::chrono::seconds(10));
  return status ? *status : -1;
}

}  // namespace

std::optional<std::string> enter_private_netns() {
  if (::unshare(CLONE_NEWNET) != 0)
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const std::vector<std::vector<std::string>> setup = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "set", "lo", "multicast", "on"},
      {"ip", "route", "add", "224.0.0.0/4", "dev", "lo"},
  };
  for (const auto& cmd : setup) {
    if (run(cmd) != 0) return "setting up loopback in the namespace failed: " + cmd[3];
  }
  return std::nullopt;
}

std::optional<Child> Child::spawn(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 actions below clear the
  // flag on the copies at 0 and 1.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end with a null pointer, and its entries point into argv, which
  // outlives the spawn call.
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are already closed here on both paths. If the parent kept out[1], read_line
  // would never see end of file.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  return Child(pid, in[1], out[0]);
}

// The source is left with -1 everywhere, so its destructor neither closes the pipes nor kills the
// process now owned here.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      pending_(std::move(o.pending_)) {}

Child::~Child() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered text is served before the clock is checked, so a line that arrived together with an
    // earlier one is returned even with a zero timeout.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides
    // whether to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Child::write_line(const std::string& line) {
  const std::string data = line + "\n";
  return ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  // A process descriptor becomes readable when the process ends.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) return std::nullopt;
  pollfd p{pidfd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  ::close(pidfd);
  if (ready <= 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  // The process is reaped, so its number may be reused; forgetting it keeps the destructor from
  // signalling a stranger.
  pid_ = -1;
  // Death by a signal maps to 128 plus its number, as in shells: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace parlaneo::mdns::test
