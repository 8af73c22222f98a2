// One running program per data folder: the lock, the hand-over to the first
// start and what is left behind by a program that ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parlaneo/platform/instance.h"
#include "parlaneo/platform/testing.h"

namespace parlaneo::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;
using HandOver = InstanceLock::HandOver;

// Waits long enough for any answer on a loaded machine; a test that sees it
// run out has failed.
InstanceTuning patient() { return {.hand_over_wait = 60s}; }
// Waits briefly, where no answer is to come.
InstanceTuning impatient() { return {.hand_over_wait = 300ms}; }

// The serving thread, as the caller's thread facility would give it.
void start_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// What the first start was asked to show.
struct Shown {
  std::mutex mutex;
  std::vector<std::string> ids;
  std::atomic<int> threads_started = 0;

  void serve(InstanceLock& first) {
    first.serve(
        [this](std::string id) {
          std::lock_guard lock(mutex);
          ids.push_back(std::move(id));
        },
        [this](std::function<void()> body) {
          ++threads_started;
          start_thread(std::move(body));
        });
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return ids;
  }
};

// The first start on `folder` serves from here on, and a later start's
// request reaches it.
void expect_to_answer_a_later_start(InstanceLock& first, const fs::path& folder,
                                    const std::string& id) {
  Shown shown;
  shown.serve(first);
  auto later = InstanceLock::claim(folder, patient());
  ASSERT_TRUE(later && !later->first());
  EXPECT_EQ(later->hand_over(id), HandOver::shown);
  EXPECT_EQ(shown.taken(), std::vector<std::string>{id});
}

sockaddr_un address_in(const fs::path& folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder / "instance.sock").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(InstanceLock, TheFirstStartHoldsTheFolderAndALaterOneHandsOverToIt) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "data" / "com.quirn.tessaro";
  auto first = InstanceLock::claim(folder, patient());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->first());
  EXPECT_EQ(mode_of(folder), 0700);
  EXPECT_EQ(mode_of(folder / "instance.sock") & 0777, 0600);
  Shown shown;
  shown.serve(*first);

  auto later = InstanceLock::claim(folder, patient());
  ASSERT_TRUE(later) << later.error();
  EXPECT_FALSE(later->first());
  const auto handed = later->hand_over("launcher-42_TIME1234");
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(*handed, HandOver::shown);
  EXPECT_EQ(shown.taken(), std::vector<std::string>{"launcher-42_TIME1234"});
  EXPECT_EQ(shown.threads_started, 1);
  // A later start is no server.
  Shown not_shown;
  not_shown.serve(*later);
  EXPECT_EQ(later->hand_over(""), HandOver::shown);
  EXPECT_EQ(shown.taken().size(), 2u);
  EXPECT_TRUE(not_shown.taken().empty());
}

TEST(InstanceLock, PassesOnlyAPlainStartupId) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"host-tessaro-7_TIME99", "host-tessaro-7_TIME99"},
      {"two words", ""},
      {"line\nbreak", ""},
      {"caf\xc3\xa9", ""},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), ""},
  };
  TempDir tmp;
  auto first = InstanceLock::claim(tmp.path(), patient());
  ASSERT_TRUE(first && first->first());
  Shown shown;
  shown.serve(*first);
  auto later = InstanceLock::claim(tmp.path(), patient());
  ASSERT_TRUE(later && !later->first());
  std::vector<std::string> expected;
  for (const auto& [sent, passed] : cases) {
    ASSERT_EQ(later->hand_over(sent), HandOver::shown) << sent;
    expected.push_back(passed);
  }
  EXPECT_EQ(shown.taken(), expected);
}

TEST(InstanceLock, WhatIsNotARequestShowsNothing) {
  TempDir tmp;
  auto first = InstanceLock::claim(tmp.path(), patient());
  ASSERT_TRUE(first && first->first());
  Shown shown;
  shown.serve(*first);
  const std::string requests[] = {"hello\n", "shows x\n", std::string(600, 's') + "\n"};
  for (const std::string& sent : requests) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = address_in(tmp.path());
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    char reply[16];
    // Closed without an answer (reset, when unread bytes were left).
    EXPECT_LE(::recv(fd, reply, sizeof reply, 0), 0) << sent;
    ::close(fd);
  }
  EXPECT_TRUE(shown.taken().empty());
  auto later = InstanceLock::claim(tmp.path(), patient());
  ASSERT_TRUE(later && !later->first());
  EXPECT_EQ(later->hand_over(""), HandOver::shown);
  EXPECT_EQ(shown.taken().size(), 1u);
}

TEST(InstanceLock, FoldersApartRunSideBySide) {
  TempDir tmp;
  auto one = InstanceLock::claim(tmp.path() / "one");
  auto two = InstanceLock::claim(tmp.path() / "two");
  ASSERT_TRUE(one && two);
  EXPECT_TRUE(one->first());
  EXPECT_TRUE(two->first());
}

TEST(InstanceLock, TheNextStartAfterTheFirstEndedIsFirstAgain) {
  TempDir tmp;
  {
    auto first = InstanceLock::claim(tmp.path(), patient());
    ASSERT_TRUE(first && first->first());
  }
  // A program that died left its socket behind, bound to nothing.
  ::unlink((tmp.path() / "instance.sock").c_str());
  const int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = address_in(tmp.path());
  ASSERT_EQ(::bind(dead, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(dead);

  auto next = InstanceLock::claim(tmp.path(), patient());
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(next->first());
  expect_to_answer_a_later_start(*next, tmp.path(), "x");
}

TEST(InstanceLock, AFolderPathTooLongForASocketAddressStillWorks) {
  TempDir tmp;
  const fs::path folder = tmp.path() / std::string(90, 'd') / std::string(90, 'e');
  ASSERT_GT(folder.string().size(), sizeof(sockaddr_un::sun_path));
  auto first = InstanceLock::claim(folder, patient());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->first());
  expect_to_answer_a_later_start(*first, folder, "long");
}

TEST(InstanceLock, AFirstStartThatDoesNotAnswerFailsTheHandOver) {
  TempDir tmp;
  auto first = InstanceLock::claim(tmp.path());
  ASSERT_TRUE(first && first->first());
  // Holding the lock but not serving: a connection waits unanswered.
  auto later = InstanceLock::claim(tmp.path(), impatient());
  ASSERT_TRUE(later && !later->first());
  EXPECT_FALSE(later->hand_over(""));
  EXPECT_FALSE(later->first());
}

TEST(InstanceLock, AFirstStartThatCannotListenStillHoldsTheLock) {
  TempDir tmp;
  // A folder in the socket's place, which no start removes.
  fs::create_directory(tmp.path() / "instance.sock");
  auto first = InstanceLock::claim(tmp.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->first());
  EXPECT_NE(first->hand_over_error(), "");
  Shown shown;
  shown.serve(*first);
  EXPECT_EQ(shown.threads_started, 0);

  auto later = InstanceLock::claim(tmp.path(), impatient());
  ASSERT_TRUE(later) << later.error();
  EXPECT_FALSE(later->first());
  EXPECT_FALSE(later->hand_over(""));
  EXPECT_FALSE(later->first());
}

TEST(InstanceLock, ALinkInPlaceOfTheLockFileIsRefused) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "data";
  fs::create_directory(folder);
  fs::create_symlink(tmp.path() / "elsewhere", folder / "instance.lock");
  EXPECT_FALSE(InstanceLock::claim(folder));
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
}

// Reads the child's output until a line that is `line`; false when it ends
// first.
bool wait_for_line(int fd, std::string_view line) {
  std::string current;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c != '\n') {
      current.push_back(c);
    } else if (current == line) {
      return true;
    } else {
      current.clear();
    }
  }
  return false;
}

// Set only for the child that plays the first start: the data folder.
constexpr char kFirstMarker[] = "PARLANEO_TEST_INSTANCE_FIRST";

TEST(InstanceLock, ALaterStartWhoseFirstEndsWhileItWaitsStartsInItsPlace) {
  TempDir tmp;
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const pid_t first = testing::spawn_disabled_test(
      "InstanceFirstChild.DISABLED_TakesARequestAndNeverAnswers",
      {std::string(kFirstMarker) + "=" + tmp.path().string()}, output[1]);
  ::close(output[1]);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_for_line(output[0], "serving"));
  auto later = InstanceLock::claim(tmp.path(), patient());
  ASSERT_TRUE(later && !later->first());

  std::optional<std::expected<HandOver, std::string>> handed;
  std::thread asking([&] { handed = later->hand_over("x"); });
  // The first took the request and hangs; then it is killed.
  ASSERT_TRUE(wait_for_line(output[0], "asked"));
  ::kill(first, SIGKILL);
  EXPECT_EQ(testing::wait_exit(first), 128 + SIGKILL);
  ::close(output[0]);
  asking.join();
  ASSERT_TRUE(*handed) << handed->error();
  EXPECT_EQ(**handed, HandOver::first_now);
  EXPECT_TRUE(later->first());
  EXPECT_EQ(later->hand_over_error(), "");

  // In its place, it serves the next start.
  expect_to_answer_a_later_start(*later, tmp.path(), "y");
}

// Runs only in the child started above.
TEST(InstanceFirstChild, DISABLED_TakesARequestAndNeverAnswers) {
  const char* folder = std::getenv(kFirstMarker);
  ASSERT_NE(folder, nullptr);
  auto first = InstanceLock::claim(folder);
  ASSERT_TRUE(first && first->first());
  first->serve(
      [](std::string) {
        std::puts("asked");
        std::fflush(stdout);
        for (;;) ::pause();
      },
      start_thread);
  std::puts("serving");
  std::fflush(stdout);
  for (;;) ::pause();
}

// Set only for the child that asks: the data folder.
constexpr char kClosingMarker[] = "PARLANEO_TEST_INSTANCE_CLOSING_FIRST";

TEST(InstanceLock, ALaterStartOutlivesAFirstThatClosesAtOnce) {
  TempDir tmp;
  const int output =
      ::open((tmp.path() / "child.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const pid_t child = testing::spawn_disabled_test(
      "ClosingFirstChild.DISABLED_AsksAFirstThatClosesEachConnectionAtOnce",
      {std::string(kClosingMarker) + "=" + tmp.path().string()}, output);
  ::close(output);
  ASSERT_GT(child, 0);
  // Not ended by SIGPIPE.
  EXPECT_EQ(testing::wait_exit(child), 0) << testing::read_text(tmp.path() / "child.log");
}

// Runs only in the child started above.
TEST(ClosingFirstChild, DISABLED_AsksAFirstThatClosesEachConnectionAtOnce) {
  const char* env = std::getenv(kClosingMarker);
  ASSERT_NE(env, nullptr);
  const fs::path folder = env;
  // Every thread of this process on one processor (a thread takes its
  // creator's), so that the first below runs as soon as a connection wakes it.
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);

  // The first: holds the lock, takes each connection and closes it at once.
  const int lock = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_in(folder);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  start_thread([listener] {
    for (;;) {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      ::close(connection);
    }
  });

  // The asking thread yields to any other: each request is written after
  // the first has closed its connection.
  const sched_param lowest{};
  ::sched_setscheduler(0, SCHED_IDLE, &lowest);
  auto later = InstanceLock::claim(folder, impatient());
  ASSERT_TRUE(later && !later->first());
  EXPECT_FALSE(later->hand_over("x"));
}

TEST(InstanceLock, AFolderThatCannotBeMadeIsAnError) {
  TempDir tmp;
  const fs::path file = tmp.path() / "a-file";
  { std::ofstream(file) << "x"; }
  EXPECT_FALSE(InstanceLock::claim(file / "data"));
}

}  // namespace
}  // namespace parlaneo::platform
