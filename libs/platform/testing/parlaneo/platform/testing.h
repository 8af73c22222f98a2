// Helpers of every test program: temporary folders and scoped environment
// variables, so no test touches the real home folder.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace parlaneo::platform::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "parlaneo-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken its own rights on the folder away.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file, as bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Starts a program with exactly the environment `env` ("NAME=value" entries),
// standard input from /dev/null and standard output and error into `output`.
// Answers its process id, or -1.
inline pid_t spawn_program(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, int output) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_adddup2(&actions, output, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Starts this test program again to run only the disabled test `name`
// ("Suite.DISABLED_Case"), a step that has to run in a process of its own,
// with this process's environment and the entries of `extra` added.
inline pid_t spawn_disabled_test(const std::string& name, const std::vector<std::string>& extra,
                                 int output) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.insert(env.end(), extra.begin(), extra.end());
  return spawn_program({std::filesystem::read_symlink("/proc/self/exe").string(),
                        "--gtest_also_run_disabled_tests", "--gtest_filter=" + name},
                       env, output);
}

// Waits for a started program: its exit status, or 128 plus the signal that
// ended it.
inline int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The unprivileged user that permission tests run as when the test runs as
// root (root reads and writes whatever the modes say).
inline constexpr uid_t kUnprivilegedId = 65534;

// Runs `step` as an unprivileged user and gives its result. When the test runs
// as root, the step runs with kUnprivilegedId as its effective user and group
// and no supplementary groups, which are what permission checks use; the real
// and saved ids stay root, so the rights come back when the step ends, and -1
// is given if they cannot be dropped. Otherwise the step runs as it is. It runs
// in place rather than in a forked child: a child of a test program whose
// earlier tests started library threads (GLib's D-Bus worker) can wait for ever
// on threads that were not copied into it.
inline int run_unprivileged(const std::function<int()>& step) {
  if (::geteuid() != 0) return step();
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return -1;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgroups(count, groups.data()) != count) return -1;
  const gid_t group = ::getegid();
  struct Restore {
    const std::vector<gid_t>& groups;
    gid_t group;
    ~Restore() {
      // The user first: only root may set the groups back.
      if (::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0 ||
          ::setresgid(static_cast<gid_t>(-1), group, static_cast<gid_t>(-1)) != 0 ||
          ::setgroups(groups.size(), groups.data()) != 0) {
        std::abort();  // the rest of the test program would run unprivileged
      }
    }
  } restore{groups, group};
  const auto keep = static_cast<uid_t>(-1);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(keep, kUnprivilegedId, keep) != 0 ||
      ::setresuid(keep, kUnprivilegedId, keep) != 0) {
    return -1;
  }
  return step();
}

// Gives a path to the user that run_unprivileged runs as (when the test runs
// as root) and lets everyone pass through its parent folder, the test's own
// temporary folder.
inline void hand_to_unprivileged(const std::filesystem::path& path) {
  if (::geteuid() != 0) return;
  (void)::chmod(path.parent_path().c_str(), 0711);
  (void)::lchown(path.c_str(), kUnprivilegedId, kUnprivilegedId);
}

// Bytes of a file's range that the page cache holds unwritten (dirty, or
// being written out), by cachestat; none where the system cannot tell (a
// kernel before 6.5) or where nothing is ever written out (tmpfs).
inline std::optional<std::uint64_t> unwritten_bytes(int fd, std::uint64_t offset,
                                                    std::uint64_t length) {
  struct Range {
    std::uint64_t off;
    std::uint64_t len;
  } range{offset, length};
  struct Stat {
    std::uint64_t cache, dirty, writeback, evicted, recently_evicted;
  } stat{};
  constexpr long kCachestat = 451;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 || fs.f_type == TMPFS_MAGIC) return std::nullopt;
  if (::syscall(kCachestat, fd, &range, &stat, 0) != 0) return std::nullopt;
  return (stat.dirty + stat.writeback) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace parlaneo::platform::testing
