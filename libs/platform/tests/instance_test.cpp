// One running program per data folder: the lock, the hand-over to the first
// start and what is left behind by a program that ended.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "parlaneo/platform/instance.h"
#include "parlaneo/platform/testing.h"

namespace parlaneo::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

// What the first start was asked to show.
struct Shown {
  std::mutex mutex;
  std::vector<std::string> ids;

  void serve(InstanceLock& first) {
    first.serve([this](std::string id) {
      std::lock_guard lock(mutex);
      ids.push_back(std::move(id));
    });
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return ids;
  }
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(InstanceLock, TheFirstStartHoldsTheFolderAndALaterOneHandsOverToIt) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "data" / "com.quirn.tessaro";
  auto first = InstanceLock::claim(folder);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->first());
  EXPECT_EQ(mode_of(folder), 0700);
  EXPECT_EQ(mode_of(folder / "instance.sock") & 0777, 0600);
  Shown shown;
  shown.serve(*first);

  auto later = InstanceLock::claim(folder);
  ASSERT_TRUE(later) << later.error();
  EXPECT_FALSE(later->first());
  const auto handed = later->hand_over("launcher-42_TIME1234", 10s);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(shown.taken(), std::vector<std::string>{"launcher-42_TIME1234"});
  // A later start is no server.
  Shown not_shown;
  not_shown.serve(*later);
  EXPECT_TRUE(later->hand_over("", 10s));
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
  auto first = InstanceLock::claim(tmp.path());
  ASSERT_TRUE(first && first->first());
  Shown shown;
  shown.serve(*first);
  auto later = InstanceLock::claim(tmp.path());
  ASSERT_TRUE(later && !later->first());
  std::vector<std::string> expected;
  for (const auto& [sent, passed] : cases) {
    ASSERT_TRUE(later->hand_over(sent, 10s)) << sent;
    expected.push_back(passed);
  }
  EXPECT_EQ(shown.taken(), expected);
}

TEST(InstanceLock, WhatIsNotARequestShowsNothing) {
  TempDir tmp;
  auto first = InstanceLock::claim(tmp.path());
  ASSERT_TRUE(first && first->first());
  Shown shown;
  shown.serve(*first);
  const std::string requests[] = {"hello\n", "shows x\n", std::string(600, 's') + "\n"};
  for (const std::string& sent : requests) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (tmp.path() / "instance.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    char reply[16];
    // Closed without an answer (reset, when unread bytes were left).
    EXPECT_LE(::recv(fd, reply, sizeof reply, 0), 0) << sent;
    ::close(fd);
  }
  EXPECT_TRUE(shown.taken().empty());
  auto later = InstanceLock::claim(tmp.path());
  ASSERT_TRUE(later && !later->first());
  EXPECT_TRUE(later->hand_over("", 10s));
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
    auto first = InstanceLock::claim(tmp.path());
    ASSERT_TRUE(first && first->first());
  }
  // A program that died left its socket behind, bound to nothing.
  ::unlink((tmp.path() / "instance.sock").c_str());
  const int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (tmp.path() / "instance.sock").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(dead);

  auto next = InstanceLock::claim(tmp.path());
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(next->first());
  Shown shown;
  shown.serve(*next);
  auto later = InstanceLock::claim(tmp.path());
  ASSERT_TRUE(later && !later->first());
  EXPECT_TRUE(later->hand_over("x", 10s));
  EXPECT_EQ(shown.taken(), std::vector<std::string>{"x"});
}

TEST(InstanceLock, AFolderPathTooLongForASocketAddressStillWorks) {
  TempDir tmp;
  const fs::path folder = tmp.path() / std::string(90, 'd') / std::string(90, 'e');
  ASSERT_GT(folder.string().size(), sizeof(sockaddr_un::sun_path));
  auto first = InstanceLock::claim(folder);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->first());
  Shown shown;
  shown.serve(*first);
  auto later = InstanceLock::claim(folder);
  ASSERT_TRUE(later && !later->first());
  EXPECT_TRUE(later->hand_over("long", 10s));
  EXPECT_EQ(shown.taken(), std::vector<std::string>{"long"});
}

TEST(InstanceLock, AFirstStartThatDoesNotAnswerFailsTheHandOver) {
  TempDir tmp;
  auto first = InstanceLock::claim(tmp.path());
  ASSERT_TRUE(first && first->first());
  // Holding the lock but not serving: a connection waits unanswered.
  auto later = InstanceLock::claim(tmp.path());
  ASSERT_TRUE(later && !later->first());
  EXPECT_FALSE(later->hand_over("", 300ms));
}

TEST(InstanceLock, AFolderThatCannotBeMadeIsAnError) {
  TempDir tmp;
  const fs::path file = tmp.path() / "a-file";
  { std::ofstream(file) << "x"; }
  EXPECT_FALSE(InstanceLock::claim(file / "data"));
}

}  // namespace
}  // namespace parlaneo::platform
