// Strangers on the network against the accept loop: connections opened and left idle,
// nothing sent. Until a peer has authenticated its connection is a task on the shared
// I/O threads, and only a bounded number of such connections is held: in all (the
// oldest closed beyond it) and from one address (the newest closed beyond it). So a
// flood leaves the threads, memory and descriptors of the process about where they
// were, and a device of the account is still served.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "captured_log.h"
#include "parlaneo/common/threads.h"
#include "parlaneo/platform/gcc_warnings.h"
#include "transfer_fixture.h"

namespace parlaneo::lan {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Longer than any step takes on a busy machine; reaching it is a failure.
constexpr auto kPatience = 120s;

// Idle TCP connections to loopback from 127.0.0.2, opened by a process of their own as
// a stranger's machine would: their descriptors and memory never count against this
// process. The child makes only system calls.
class IdleFlood {
 public:
  static constexpr std::size_t kMost = 6000;

  IdleFlood() : fds_(kMost, -1) {
    int to_child[2];
    int to_parent[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(to_parent, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      serve(to_child[0], to_parent[1]);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    commands_ = to_child[1];
    answers_ = to_parent[0];
  }
  ~IdleFlood() {
    if (commands_ >= 0) ::close(commands_);
    if (answers_ >= 0) ::close(answers_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;

  bool started() const { return child_ > 0; }
  // Opens connections to the port until `total` are open; answers how many are.
  std::size_t open_to(std::uint16_t port, std::size_t total) {
    return ask(Command{port, std::min(total, kMost)});
  }
  void close_all() { ask(Command{0, 0}); }

 private:
  struct Command {
    std::uint16_t port;
    std::size_t total;  // 0: close every connection
  };

  std::size_t ask(Command command) {
    std::size_t answer = 0;
    if (::write(commands_, &command, sizeof command) != sizeof command) return 0;
    if (::read(answers_, &answer, sizeof answer) != sizeof answer) return 0;
    return answer;
  }

  [[noreturn]] void serve(int commands, int answers) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::size_t open = 0;
    Command command{};
    while (::read(commands, &command, sizeof command) == sizeof command) {
      if (command.total == 0) {
        while (open > 0) ::close(fds_[--open]);
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(command.port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
      while (open < command.total) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) break;
        if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          ::close(s);
          break;
        }
        fds_[open++] = s;
      }
      if (::write(answers, &open, sizeof open) != sizeof open) break;
    }
    ::_exit(0);
  }

  std::vector<int> fds_;
  pid_t child_ = -1;
  int commands_ = -1;
  int answers_ = -1;
};

// This process as /proc/self shows it.
struct Usage {
  std::size_t threads = 0;
  std::size_t rss_bytes = 0;
  std::size_t descriptors = 0;
};

Usage usage() {
  Usage out;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) out.threads = std::stoul(line.substr(8));
    if (line.starts_with("VmRSS:")) out.rss_bytes = std::stoul(line.substr(6)) * 1024;
  }
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd"))
    ++out.descriptors;
  return out;
}

// Connections waiting in the listening socket's queue, not accepted yet.
std::size_t accept_queue(int listener) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return SIZE_MAX;
  return info.tcpi_unacked;
}

template <typename Condition>
bool await_condition(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// How many files the receiver has reported, once it has reported `count`: it reports a
// file after its last answer has gone, on the connection's thread, so a sender may end
// (and the listener stop) first.
std::size_t reported_once(Recorded& events, std::size_t count) {
  (void)await_condition([&] {
    std::lock_guard lock(events.mutex);
    return events.complete.size() >= count;
  });
  std::lock_guard lock(events.mutex);
  return events.complete.size();
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The accept loop on a pool of its own, the shared I/O threads that serve it and every
// connection's first steps, until stop(), which also waits for the connections the loop
// began: they end on the pool, and may still be ending when the loop has stopped.
struct PoolListener {
  explicit PoolListener(LanListenConfig config) {
    tcp::acceptor acceptor(shared, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    endpoint = acceptor.local_endpoint();
    native = acceptor.native_handle();
    running = asio::co_spawn(
        strand,
        [](tcp::acceptor a, LanListenConfig c,
           std::shared_ptr<asio::steady_timer> stop) -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          co_await (accept_loop(std::move(a), std::move(c)) ||
                    stop->async_wait(asio::as_tuple(asio::use_awaitable)));
        }(std::move(acceptor), std::move(config), stop_timer),
        asio::use_future);
  }
  ~PoolListener() { stop(); }
  // A connection whose peer stays idle ends only at its handshake's limit: the test
  // closes its idle connections first (ClosesFirst).
  void stop() {
    if (!running.valid()) return;
    asio::post(strand, [t = stop_timer] { t->expires_at(asio::steady_timer::time_point::min()); });
    running.wait();
    running = {};
    shared.join();
  }

  asio::thread_pool shared{4};
  asio::strand<asio::thread_pool::executor_type> strand = asio::make_strand(shared);
  std::shared_ptr<asio::steady_timer> stop_timer =
      std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
  tcp::endpoint endpoint;
  int native = -1;
  std::future<void> running;
};

// Closes a test's idle connections once, when told to or when it goes. Declared after a
// PoolListener, it closes them before the listener waits for its connections on every
// way out of the test, a failed assertion's included.
class ClosesFirst {
 public:
  explicit ClosesFirst(std::function<void()> close) : close_(std::move(close)) {}
  ~ClosesFirst() { now(); }
  ClosesFirst(const ClosesFirst&) = delete;
  ClosesFirst& operator=(const ClosesFirst&) = delete;

  void now() {
    if (close_) std::exchange(close_, nullptr)();
  }

 private:
  std::function<void()> close_;
};

// Whether the peer has closed the connection (its end of stream has arrived).
bool closed_by_peer(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 0) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A raw TCP connection to loopback from the address `from` that sends nothing.
int idle_connection(std::uint16_t port, const char* from = "127.0.0.1") {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Strangers that churn: threads that open TCP connections to a port as fast as they
// can from the given loopback addresses, send nothing, and each close their own oldest
// beyond `hold`, until the object goes. Closed with a reset, so that no port is left
// waiting.
class StrangerChurn {
 public:
  StrangerChurn(std::uint16_t port, std::vector<std::string> sources, std::size_t threads,
                std::size_t hold) {
    for (std::size_t t = 0; t < threads; ++t)
      threads_.emplace_back([this, port, sources, hold, t] { churn(port, sources, hold, t); });
  }
  ~StrangerChurn() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  StrangerChurn(const StrangerChurn&) = delete;
  StrangerChurn& operator=(const StrangerChurn&) = delete;

  std::size_t opened() const { return opened_; }

 private:
  void churn(std::uint16_t port, const std::vector<std::string>& sources, std::size_t hold,
             std::size_t first) {
    std::deque<int> held;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t n = first; !stop_; ++n) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) break;
      const int one = 1;
      ::setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, sources[n % sources.size()].c_str(), &from.sin_addr);
      if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        continue;
      }
      ++opened_;
      held.push_back(s);
      if (held.size() > hold) {
        close_with_reset(held.front());
        held.pop_front();
      }
    }
    for (int s : held) close_with_reset(s);
  }

  static void close_with_reset(int s) {
    const linger now{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(s);
  }

  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> opened_ = 0;
  std::vector<std::thread> threads_;
};

TEST_F(TransferTest, StrangersBeyondTheBoundAreClosedOldestFirst) {
  auto config = listen_config();
  config.limits.unauthenticated_connections = 4;
  config.limits.handshake_timeout = std::chrono::minutes(10);
  PoolListener listening(config);
  std::vector<int> strangers;
  ClosesFirst closing([&] {
    for (int fd : strangers) ::close(fd);
  });
  for (int i = 0; i < 10; ++i) {
    strangers.push_back(idle_connection(listening.endpoint.port()));
    ASSERT_GE(strangers.back(), 0);
  }
  auto closed = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (!closed_by_peer(strangers[i])) return false;
    return true;
  };
  EXPECT_TRUE(await_condition([&] { return closed(0, 6); })) << "the oldest six stay open";
  for (std::size_t i = 6; i < 10; ++i) EXPECT_FALSE(closed_by_peer(strangers[i])) << i;

  // A device of the account is one more unauthenticated connection until its
  // certificate is checked: the oldest stranger goes, and the device is served.
  auto sent = asio::co_spawn(listening.shared,
                             send_file_to_peer(listening.endpoint, sender, ca.pub_hex(),
                                               uuid(kAccount), write_file("a.txt", "payload"), {}),
                             asio::use_future);
  ASSERT_EQ(sent.wait_for(kPatience), std::future_status::ready);
  auto result = sent.get();
  EXPECT_TRUE(result) << result.error().display();
  EXPECT_TRUE(await_condition([&] { return closed(6, 7); }));
  for (std::size_t i = 7; i < 10; ++i) EXPECT_FALSE(closed_by_peer(strangers[i])) << i;
  closing.now();
  listening.stop();
  EXPECT_EQ(reported_once(*events, 1), 1u);
}

TEST_F(TransferTest, IdleConnectionsFromStrangersCostNoThreadsAndLittleMemory) {
  IdleFlood flood;  // before any thread of this test starts
  ASSERT_TRUE(flood.started());
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  auto config = listen_config();
  // The bounds alone close the strangers' connections: the handshake's own deadline
  // would end each after ten minutes.
  config.limits.handshake_timeout = std::chrono::minutes(10);
  const std::size_t bound = config.limits.unauthenticated_per_address;
  PoolListener listening(config);
  ClosesFirst closing([&flood] { flood.close_all(); });
  asio::thread_pool& shared = listening.shared;
  const auto endpoint = listening.endpoint;
  const int listener = listening.native;

  int sent_files = 0;
  // A device of the account sends a file; answers how long it took.
  auto legitimate_send = [&]() -> std::optional<std::chrono::milliseconds> {
    auto file = write_file("legit-" + std::to_string(sent_files++), std::string(300'000, 'L'));
    const auto began = std::chrono::steady_clock::now();
    auto sent = asio::co_spawn(
        shared, send_file_to_peer(endpoint, sender, ca.pub_hex(), uuid(kAccount), file, {}),
        asio::use_future);
    if (sent.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    auto result = sent.get();
    EXPECT_TRUE(result) << result.error().display();
    if (!result) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 began);
  };
  // Once, so that the spare threads of a transfer exist before the start is measured.
  ASSERT_TRUE(legitimate_send());
  const Usage start = usage();
  std::printf("idle connections      0: threads %zu, RSS %.1f MiB, descriptors %zu\n",
              start.threads, mib(start.rss_bytes), start.descriptors);

  for (std::size_t idle : {500u, 2000u, 5000u}) {
    SCOPED_TRACE(idle);
    ASSERT_EQ(flood.open_to(endpoint.port(), idle), idle);
    ASSERT_TRUE(await_condition([&] { return accept_queue(listener) == 0; }))
        << "the listener stopped accepting";
    const Usage flooded = usage();
    std::printf("idle connections %6zu: threads %zu, RSS %.1f MiB, descriptors %zu\n", idle,
                flooded.threads, mib(flooded.rss_bytes), flooded.descriptors);
    ASSERT_LE(flooded.threads, start.threads + 8);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's bookkeeping keeps freed memory for a while.
    EXPECT_LE(flooded.rss_bytes, start.rss_bytes + 32 * 1024 * 1024);
#endif
    // The strangers beyond the bound of their address are closed.
    EXPECT_TRUE(await_condition([&] { return usage().descriptors <= start.descriptors + bound + 8; }))
        << "descriptors " << usage().descriptors << ", at the start " << start.descriptors;
  }

  // A device of the account is served while the strangers hold their connections.
  const auto during = legitimate_send();
  ASSERT_TRUE(during) << "the legitimate sender was not served during the flood";
  std::printf("legitimate send of 300,000 bytes during the flood: %lld ms\n",
              static_cast<long long>(during->count()));

  const auto closed_at = std::chrono::steady_clock::now();
  closing.now();
  EXPECT_TRUE(await_condition([&] {
    const Usage now = usage();
    return now.threads <= start.threads && now.descriptors <= start.descriptors;
  })) << "threads " << usage().threads << " and descriptors " << usage().descriptors
      << " stay above the start";
  std::printf("back at the start's threads and descriptors %lld ms after the flood closed\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - closed_at)
                                         .count()));

  listening.stop();
  EXPECT_EQ(reported_once(*events, 2), 2u);
}

// Strangers churn while devices of the account come and go: strangers are told to go
// just as a device's handshake ends, or as its connection moves to a thread of its own.
// Every send ends, the listener survives it all, and once the churn stops a device is
// served again. Run it under the sanitizer builds too (-DPARLANEO_SANITIZE).
TEST_F(TransferTest, StrangersChurningWhileDevicesComeAndGo) {
  auto config = listen_config();
  // A small bound makes every new connection tell the oldest to go, a device's among them.
  config.limits.unauthenticated_connections = 3;
  PoolListener listening(config);
  const auto endpoint = listening.endpoint;

  constexpr int kDevices = 4;
  constexpr int kSendsEach = 30;
  std::atomic<int> delivered = 0;
  std::vector<std::future<void>> devices;
  {
    StrangerChurn churn(endpoint.port(), {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 3,
                        40);
    for (int d = 0; d < kDevices; ++d) {
      devices.push_back(asio::co_spawn(
          listening.shared,
          [](TransferTest* t, tcp::endpoint to, int d,
             std::atomic<int>& delivered) -> asio::awaitable<void> {
            for (int n = 0; n < kSendsEach; ++n) {
              // GCC 12 reports an overlapping copy inside std::string's operator+ that
              // cannot happen (a false -Wrestrict from its standard library).
              PARLANEO_GCC_WARNING_OFF("-Wrestrict")
              auto file = t->write_file("d" + std::to_string(d) + "-" + std::to_string(n),
                                        std::string(70'000, static_cast<char>('a' + d)));
              PARLANEO_GCC_WARNING_ON
              auto sent = co_await send_file_to_peer(to, t->sender, t->ca.pub_hex(), uuid(kAccount),
                                                     std::move(file), {});
              if (sent) ++delivered;
            }
          }(this, endpoint, d, delivered),
          asio::use_future));
    }
    for (auto& device : devices)
      ASSERT_EQ(device.wait_for(kPatience), std::future_status::ready) << "a send never ended";
    std::printf("strangers opened %zu connections; %d of %d sends delivered\n", churn.opened(),
                delivered.load(), kDevices * kSendsEach);
  }

  auto after = asio::co_spawn(listening.shared,
                              send_file_to_peer(endpoint, sender, ca.pub_hex(), uuid(kAccount),
                                                write_file("after", "after the churn"), {}),
                              asio::use_future);
  ASSERT_EQ(after.wait_for(kPatience), std::future_status::ready);
  const auto result = after.get();
  EXPECT_TRUE(result) << result.error().display();
  listening.stop();
  const auto sends_delivered = static_cast<std::size_t>(delivered.load()) + 1;
  EXPECT_EQ(reported_once(*events, sends_delivered), sends_delivered);
}

TEST_F(TransferTest, OneBusyHostShutsOutOnlyItself) {
  CapturedLog log;
  auto config = listen_config();
  config.limits.unauthenticated_per_address = 3;
  config.limits.handshake_timeout = std::chrono::minutes(10);
  PoolListener listening(config);
  const auto port = listening.endpoint.port();
  std::vector<int> busy;
  int other = -1;
  ClosesFirst closing([&] {
    for (int fd : busy) ::close(fd);
    if (other >= 0) ::close(other);
  });
  for (int i = 0; i < 10; ++i) {
    busy.push_back(idle_connection(port, "127.0.0.2"));
    ASSERT_GE(busy.back(), 0);
  }
  other = idle_connection(port, "127.0.0.3");
  ASSERT_GE(other, 0);
  // The newest from the busy host are closed; its first three and the other host stay.
  EXPECT_TRUE(await_condition([&] {
    for (std::size_t i = 3; i < busy.size(); ++i)
      if (!closed_by_peer(busy[i])) return false;
    return true;
  }));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(closed_by_peer(busy[i])) << i;
  EXPECT_FALSE(closed_by_peer(other));

  // A device of the account, from its own address, is served.
  auto sent = asio::co_spawn(listening.shared,
                             send_file_to_peer(listening.endpoint, sender, ca.pub_hex(),
                                               uuid(kAccount), write_file("a.txt", "payload"), {}),
                             asio::use_future);
  ASSERT_EQ(sent.wait_for(kPatience), std::future_status::ready);
  const auto result = sent.get();
  EXPECT_TRUE(result) << result.error().display();
  closing.now();
  listening.stop();
  EXPECT_THAT(
      log.text(),
      ::testing::HasSubstr("同一地址未认证的直连过多，已拒绝新连接 address=127.0.0.2 count=1\n"));
}

// A device that holds its bound of connections: the next is refused at its offer, with a
// reason its sender shows; nothing is received.
TEST_F(TransferTest, ADeviceBeyondItsBoundOfConnectionsIsRefusedAtItsOffer) {
  CapturedLog log;
  auto config = listen_config();
  config.limits.connections_per_device = 2;
  const auto endpoint = start_listener(config);
  auto refused =
      spawn(io, [](TransferTest* t, tcp::endpoint to) -> asio::awaitable<LanResult<PeerIdentity>> {
        // Two connections authenticated and waiting, as a sender that has not offered yet.
        std::vector<HandshakeOutcome> held;
        for (int i = 0; i < 2; ++i) {
          tcp::socket socket(co_await asio::this_coro::executor);
          co_await socket.async_connect(to, asio::use_awaitable);
          auto secured = co_await initiator_handshake(std::move(socket), t->sender, t->ca.pub_hex(),
                                                      uuid(kAccount));
          held.push_back(std::move(secured.value()));
        }
        auto result = co_await send_file_to_peer(to, t->sender, t->ca.pub_hex(), uuid(kAccount),
                                                 t->write_file("third", "payload"), {});
        t->stop_listener();
        co_return result;
      }(this, endpoint));
  io.run();
  ASSERT_FALSE(refused->value());
  EXPECT_EQ(refused->value().error(), LanError::peer_error("同一设备的直连过多"));
  EXPECT_TRUE(events->complete.empty());
  EXPECT_TRUE(stored_files().empty());
  EXPECT_THAT(log.text(),
              ::testing::HasSubstr(std::string("同一设备的直连过多，已拒绝新连接 device=") +
                                   kSenderId + " count=1\n"));
}

// Every dedicated thread of the process is taken: an authenticated connection is refused
// at its offer instead of failing silently, and the refusal is logged.
TEST_F(TransferTest, WithoutAThreadAConnectionIsRefusedAtItsOffer) {
  CapturedLog log;
  // Every dedicated thread the process has left, held until the test ends.
  struct Held {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::vector<common::JoinHandle> threads;
    ~Held() {
      {
        std::lock_guard lock(mutex);
        release = true;
      }
      released.notify_all();
      threads.clear();
    }
  } held;
  for (;;) {
    try {
      held.threads.push_back(common::Threads::process().start("held", [&held] {
        std::unique_lock lock(held.mutex);
        held.released.wait(lock, [&held] { return held.release; });
      }));
    } catch (const std::system_error&) {
      break;
    }
  }
  const auto endpoint = start_listener(listen_config());
  // A sender on this thread alone: the library's sender would need a thread itself.
  auto answer =
      spawn(io, [](TransferTest* t, tcp::endpoint to) -> asio::awaitable<LanResult<LanMsg>> {
        tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect(to, asio::use_awaitable);
        auto secured = co_await initiator_handshake(std::move(socket), t->sender, t->ca.pub_hex(),
                                                    uuid(kAccount));
        auto& channel = secured.value().channel;
        const LanMsg offer = Offer{"a.txt", 7, sha256_hex("payload"), "Alice PC"};
        (void)co_await write_msg(channel, offer);
        auto reply = co_await read_msg(channel);
        t->stop_listener();
        co_return reply;
      }(this, endpoint));
  io.run();
  ASSERT_TRUE(answer->value());
  EXPECT_EQ(render_msg(*answer->value()), R"(Error { reason: "没有可用线程" })");
  EXPECT_THAT(log.text(), ::testing::HasSubstr("没有可用线程，已拒绝直连 count=1\n"));
}

}  // namespace
}  // namespace parlaneo::lan
