// Helpers of every test program: temporary folders and scoped environment
// variables, so no test touches the real home folder.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// A small ext4 (without a journal, its tables made at once) on a loop device
// over an image file, mounted at a folder: the device counts the bytes written
// to it, so a test sees what of a file's data reached the disk on any kernel.
// Needs root and loop devices; `why_not` says what the machine lacks when the
// disk cannot be made. Each step is undone when it goes: the mount, then the
// device (which leaves by itself once unmounted), then the image.
class LoopDisk {
 public:
  LoopDisk(std::filesystem::path image, std::filesystem::path mount_point,
           std::uint64_t size = std::uint64_t{64} << 20)
      : image_(std::move(image)), mount_point_(std::move(mount_point)) {
    why_not_ = set_up(size);
  }
  ~LoopDisk() {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove(image_, ec);
  }
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  // What the machine lacks to make the disk; empty when it is mounted.
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& mount_point() const { return mount_point_; }

  // Bytes the device has written since it was mounted; none when its counts
  // cannot be read.
  std::optional<std::uint64_t> written_bytes() const {
    const auto sectors = written_sectors();
    if (!sectors || *sectors < mounted_at_) return std::nullopt;
    return (*sectors - mounted_at_) * 512;
  }

 private:
  std::string set_up(std::uint64_t size) {
    if (::geteuid() != 0) return "needs root (a loop device and a mount)";
    std::error_code ec;
    std::filesystem::create_directories(mount_point_, ec);
    const int backing = ::open(image_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (backing < 0 || ::ftruncate(backing, static_cast<off_t>(size)) != 0) {
      if (backing >= 0) ::close(backing);
      return "cannot make the disk's image " + image_.string();
    }
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
      ::close(backing);
      return "no loop devices (/dev/loop-control: " + std::string(std::strerror(errno)) + ")";
    }
    // Another program may take the free device first: ask again.
    int device = -1;
    for (int attempt = 0; attempt < 16 && device < 0; ++attempt) {
      const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) break;
      const std::string path = "/dev/loop" + std::to_string(number);
      device = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (device < 0) continue;
      loop_config config{};
      config.fd = static_cast<std::uint32_t>(backing);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(device, LOOP_CONFIGURE, &config) != 0) {
        ::close(device);
        device = -1;
        continue;
      }
      device_path_ = path;
      name_ = "loop" + std::to_string(number);
    }
    ::close(control);
    ::close(backing);
    if (device < 0) return "no free loop device";
    // The device stays open until it is mounted, which then holds it.
    std::string failed;
    const pid_t mkfs = spawn_program({"/sbin/mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-E",
                                      "lazy_itable_init=0,lazy_journal_init=0", device_path_},
                                     {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, STDERR_FILENO);
    if (mkfs < 0 || wait_exit(mkfs) != 0) {
      failed = "mkfs.ext4 failed on " + device_path_;
    } else if (::mount(device_path_.c_str(), mount_point_.c_str(), "ext4", 0, nullptr) != 0) {
      failed = "cannot mount " + device_path_ + ": " + std::strerror(errno);
    } else {
      mounted_ = true;
    }
    ::close(device);
    if (!mounted_) return failed;
    const auto sectors = written_sectors();
    if (!sectors) return "no written sectors in /sys/block/" + name_ + "/stat";
    mounted_at_ = *sectors;
    return {};
  }

  // The device's sectors written so far: the seventh count of its statistics.
  std::optional<std::uint64_t> written_sectors() const {
    std::ifstream in("/sys/block/" + name_ + "/stat");
    std::uint64_t count = 0;
    for (int field = 0; field < 7; ++field) {
      if (!(in >> count)) return std::nullopt;
    }
    return count;
  }

  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  std::string why_not_;
  std::string device_path_;
  std::string name_;
  bool mounted_ = false;
  std::uint64_t mounted_at_ = 0;
};

}  // namespace parlaneo::platform::testing
