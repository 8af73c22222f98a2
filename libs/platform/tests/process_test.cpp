// What the process sets up for itself: the limit of open files raised to what
// the system allows, and the replacement of the program by another that holds
// none of its descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal.h"
#include "parlaneo/platform/platform.h"
#include "parlaneo/platform/testing.h"

namespace parlaneo::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  for (rlim_t soft : {rlim_t{1024}, before.rlim_max}) {
    SCOPED_TRACE(soft);
    rlimit lowered = before;
    lowered.rlim_cur = std::min(soft, before.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto raised = raise_open_file_limit();
    ASSERT_TRUE(raised.has_value()) << raised.error().message();
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max) << "the hard limit stays";
    EXPECT_EQ(*raised, static_cast<std::uint64_t>(before.rlim_max));
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

// Set only for the child that replaces itself; its value names the calls the
// system refuses it.
constexpr char kReplacingMarker[] = "PARLANEO_TEST_REPLACE_PROGRAM";

// The calls a restart makes, with those that `refused` lists (comma-separated)
// refused as a container's filter or an older kernel refuses them: "unshare"
// (EPERM), "unshare-range" (close_range with CLOSE_RANGE_UNSHARE, EPERM),
// "close_range" (every close_range call, ENOSYS).
detail::DescriptorCalls calls_refusing(std::string_view refused) {
  const auto lists = [&](std::string_view call) {
    for (std::size_t at = 0; at <= refused.size();) {
      const std::size_t end = std::min(refused.find(',', at), refused.size());
      if (refused.substr(at, end - at) == call) return true;
      at = end + 1;
    }
    return false;
  };
  const auto refuse = [](int error) {
    errno = error;
    return -1;
  };
  detail::DescriptorCalls calls = detail::system_descriptor_calls();
  if (lists("unshare")) calls.unshare = [refuse](int) { return refuse(EPERM); };
  if (lists("unshare-range")) {
    calls.close_range = [system = calls.close_range, refuse](unsigned first, unsigned last,
                                                             int flags) {
      return (flags & CLOSE_RANGE_UNSHARE) != 0 ? refuse(EPERM) : system(first, last, flags);
    };
  }
  if (lists("close_range")) {
    calls.close_range = [refuse](unsigned, unsigned, int) { return refuse(ENOSYS); };
  }
  return calls;
}

TEST(ReplaceProgram, TheNewProgramHoldsOnlyDescriptorsZeroToTwoAndBlocksNoSignal) {
  // What the system refuses, and so the way the restart takes.
  const char* const cases[] = {
      "",                                  // a private copy of the table by unshare
      "unshare",                           // a private copy by close_range
      "unshare,unshare-range",             // the shared table, marked by close_range
      "unshare,unshare-range,close_range"  // the shared table, marked one by one
  };
  for (const char* refused : cases) {
    SCOPED_TRACE(std::string("refused: ") + refused);
    TempDir tmp;
    const fs::path list = tmp.path() / "descriptors";
    const fs::path blocked = tmp.path() / "blocked";
    const int output =
        ::open((tmp.path() / "child.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const pid_t child = testing::spawn_disabled_test(
        "ReplacingChild.DISABLED_HoldsSocketsAndFilesThenReplacesItself",
        {std::string(kReplacingMarker) + "=" + refused, "LIST_DESCRIPTORS_TO=" + list.string(),
         "BLOCKED_SIGNALS_TO=" + blocked.string()},
        output);
    ::close(output);
    ASSERT_GT(child, 0);
    // The exit status is the listing program's.
    EXPECT_EQ(testing::wait_exit(child), 0) << testing::read_text(tmp.path() / "child.log");
    EXPECT_EQ(testing::read_text(list), "0\n1\n2\n");
    EXPECT_TRUE(fs::exists(blocked));
    EXPECT_EQ(testing::read_text(blocked), "");
  }
}

// Runs only in the child started above: the descriptors a program holds at a
// restart, made as libraries make them, without close-on-exec, and signals
// blocked on the thread that asks for the restart.
TEST(ReplacingChild, DISABLED_HoldsSocketsAndFilesThenReplacesItself) {
  const char* refused = std::getenv(kReplacingMarker);
  ASSERT_NE(refused, nullptr);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_GE(::socket(AF_INET, SOCK_DGRAM, 0), 0);
  ASSERT_GE(::open("/dev/null", O_RDONLY), 0);
  // One more, made by another thread.
  int from_thread = -1;
  std::thread([&] { from_thread = ::socket(AF_UNIX, SOCK_STREAM, 0); }).join();
  ASSERT_GE(from_thread, 0);
  sigset_t blocked;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGTERM);
  ::sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
  const std::string args[] = {"list_descriptors"};
  const std::error_code failed =
      detail::replace_program(LIST_DESCRIPTORS_BIN, args, calls_refusing(refused));
  FAIL() << "the exec failed: " << failed.message();
}

TEST(ReplaceProgram, AFailedExecLeavesTheProcessAsItWas) {
  TempDir tmp;
  const int inherited = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(inherited, 0);
  const std::string args[] = {"missing"};
  EXPECT_EQ(replace_program(tmp.path() / "missing", args), std::errc::no_such_file_or_directory);
  // The descriptor is still open and still passed on at an exec.
  EXPECT_EQ(::fcntl(inherited, F_GETFD), 0);
  ::close(inherited);
}

// The descriptors of the calling thread's table, with their flags.
std::vector<std::pair<int, int>> descriptor_flags() {
  std::vector<std::pair<int, int>> out;
  for (const auto& entry : fs::directory_iterator("/proc/thread-self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) out.emplace_back(fd, flags);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReplaceProgram, EveryDescriptorFromThreeOnIsMarkedWithOrWithoutCloseRange) {
  for (const char* refused : {"", "close_range"}) {
    SCOPED_TRACE(refused);
    // On a private copy of the table, so the test program's own stay as they are.
    std::thread([refused] {
      ASSERT_EQ(::unshare(CLONE_FILES), 0);
      ::dup2(::open("/dev/null", O_RDONLY), 1000);
      ::socket(AF_UNIX, SOCK_STREAM, 0);
      const auto before = descriptor_flags();
      ASSERT_FALSE(detail::mark_close_on_exec_from(3, calls_refusing(refused)));
      const auto after = descriptor_flags();
      ASSERT_EQ(after.size(), before.size());
      ASSERT_GE(after.size(), 5u);
      for (std::size_t i = 0; i < after.size(); ++i) {
        const auto [fd, flags] = after[i];
        EXPECT_EQ(flags, fd >= 3 ? FD_CLOEXEC : before[i].second) << fd;
      }
    }).join();
  }
}

}  // namespace
}  // namespace parlaneo::platform
