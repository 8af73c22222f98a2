// A name server that never answers holds a request no longer than its connect
// limit. The test runs itself again in a mount and network namespace of its own,
// where the resolver's configuration names a loopback port that a socket holds
// open without ever answering.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "parlaneo/net/http.h"

namespace parlaneo::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kInside = "PARLANEO_SILENT_RESOLVER";
constexpr const char* kTestName = "NameLookup.SilentNameServerEndsAtTheConnectLimit";
constexpr auto kConnectLimit = 500ms;
// How long the C library waits for the silent server: far beyond the limit.
constexpr int kResolverSeconds = 5;

// Sets loopback up in the fresh network namespace; a loopback that is down fails
// every lookup at once instead of leaving it unanswered.
bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// A name server on 127.0.0.1 that takes every query and answers none.
int silent_name_server() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

// Puts `text` over the system file at `target`, for this namespace only.
bool cover(const std::filesystem::path& target, const std::string& text) {
  const auto own = std::filesystem::temp_directory_path() /
                   ("parlaneo-" + std::to_string(::getpid()) + "-" + target.filename().string());
  std::ofstream(own) << text;
  const bool covered = ::mount(own.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  std::error_code ignored;
  std::filesystem::remove(own, ignored);  // the mount keeps the file
  return covered;
}

// The test's body, inside the namespaces.
void lookup_without_answer() {
  ASSERT_TRUE(loopback_up()) << std::strerror(errno);
  const int server = silent_name_server();
  ASSERT_GE(server, 0) << std::strerror(errno);
  ASSERT_TRUE(cover("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:" +
                                            std::to_string(kResolverSeconds) + " attempts:1\n"))
      << std::strerror(errno);
  ASSERT_TRUE(cover("/etc/nsswitch.conf", "hosts: dns\n")) << std::strerror(errno);

  asio::io_context io;
  ClientOptions options;
  options.connect_timeout = kConnectLimit;
  HttpClient client(io.get_executor(), options);
  std::optional<std::expected<Response, TransportError>> answer;
  const auto started = Clock::now();
  Clock::duration took{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        answer = co_await client.request({Method::get, "http://silent.example.com/"});
        took = Clock::now() - started;
      },
      asio::detached);
  // The test's own bound, far beyond what it waits for.
  const auto give_up = Clock::now() + 60s;
  while (!answer && Clock::now() < give_up) io.run_one_for(1s);
  ASSERT_TRUE(answer) << "the request still waits for the name server";
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().kind, ErrorKind::request);
  EXPECT_GE(took, kConnectLimit) << "the lookup failed without waiting";
  EXPECT_LT(took, kConnectLimit + std::chrono::seconds(kResolverSeconds) / 2)
      << "the request waited for the C library's lookup";
  ::close(server);
}

TEST(NameLookup, SilentNameServerEndsAtTheConnectLimit) {
  if (std::getenv(kInside) != nullptr) {
    lookup_without_answer();
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a namespace of its own";
  if (std::system("unshare --mount --net true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare --mount --net is not available here";
  }
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string command = std::string(kInside) + "=1 unshare --mount --net -- '" +
                              self.string() + "' --gtest_filter=" + kTestName;
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the namespaces failed (output above)";
}

}  // namespace
}  // namespace parlaneo::net
