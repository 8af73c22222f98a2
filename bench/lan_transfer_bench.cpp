// Direct transfers over loopback (Noise channel, offer, stream, SHA-256 check,
// move into place) against a plain TCP copy of the same bytes.
// Usage: bench_lan_transfer [size in MiB, default 1024 [transfers, default 1]]
// With several transfers they go one after another to one listener; the first
// is reported apart ("first"), as it also starts the process's threads.
//
// One side only, for two machines or two network namespaces (both sides use
// the same fixed test authority and device keys):
//   bench_lan_transfer listen ADDRESS PORT FOLDER COUNT
//     receives COUNT files into FOLDER, removing each once it is complete;
//     prints "listening" once the port is open
//   bench_lan_transfer send ADDRESS PORT MIB COUNT
//     writes MIB MiB of random bytes under TMPDIR and sends them COUNT times,
//     one "direct ms" and "direct (Noise)" line per transfer
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ca_fixture.h"
#include "parlaneo/common/hex.h"
#include "parlaneo/common/uuid_text.h"
#include "parlaneo/lan/listen.h"
#include "parlaneo/lan/send.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace parlaneo;

namespace {

constexpr char kAccount[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::size_t kBlock = 1 << 20;

common::DirectIdentity make_identity(const common::testing::TestCa& ca, std::uint8_t seed,
                                     std::string device_id) {
  const auto key = common::testing::device_key(seed);
  common::DeviceCertBody body{std::move(device_id), kAccount, "bench",
                              common::to_hex(common::testing::device_pub(key)),
                              common::now_unix_secs()};
  return {ca.issue(std::move(body)), common::testing::device_static_key(seed)};
}

// Writes `size` random bytes and returns their SHA-256 in hexadecimal.
std::string write_random_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(kBlock / 8);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(ctx, block.data(), n);
    done += n;
  }
  unsigned char digest[32];
  EVP_DigestFinal_ex(ctx, digest, nullptr);
  EVP_MD_CTX_free(ctx);
  return common::to_hex(std::span<const unsigned char>(digest, 32));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The program's sizes, or others to compare: LAN_INLINE_BYTES sets the largest file
// that is handled without stage threads, LAN_WRITE_BEHIND_BYTES the window in which a
// received file's data is handed to the disk (with TMPDIR on a disk; 0: none).
lan::LanTuning tuning() {
  lan::LanTuning t;
  if (const char* inline_bytes = std::getenv("LAN_INLINE_BYTES"))
    t.inline_file_bytes = std::strtoull(inline_bytes, nullptr, 10);
  if (const char* window = std::getenv("LAN_WRITE_BEHIND_BYTES"))
    t.write_behind_bytes = std::strtoull(window, nullptr, 10);
  return t;
}

lan::LanListenConfig listen_config(const common::testing::TestCa& ca, const fs::path& inbox) {
  lan::LanListenConfig config;
  config.tuning = tuning();
  config.identity = make_identity(ca, 2, "5f0c4c38-0d4e-4b0e-9a51-3a5f3c1b2d02");
  config.ca_pub = ca.pub_hex();
  config.account = *common::parse_uuid(kAccount);
  config.receive_dir = inbox;
  config.accept = std::make_shared<const lan::AcceptPolicy>(&lan::accept_all_offers);
  config.on_failed = std::make_shared<const lan::ReceiveFailed>(
      [](const std::string&, const std::string& e) { std::fprintf(stderr, "failed: %s\n", e.c_str()); });
  return config;
}

// Sends `file` once to `endpoint`; the seconds until the receiver's answer,
// or a negative number when the transfer failed.
double send_once(const common::testing::TestCa& ca, const tcp::endpoint& endpoint,
                 const fs::path& file, const std::string& sha, std::uint64_t size) {
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        lan::OutgoingFile outgoing{"bench.bin", file, sha, size};
        auto sender = make_identity(ca, 1, "5f0c4c38-0d4e-4b0e-9a51-3a5f3c1b2d01");
        auto result = co_await lan::send_file_to_peer(endpoint, sender, ca.pub_hex(),
                                                      *common::parse_uuid(kAccount), outgoing,
                                                      nullptr, {}, tuning());
        if (result) {
          elapsed = seconds_since(start);
        } else {
          std::fprintf(stderr, "send failed: %s\n", result.error().display().c_str());
        }
        io.stop();
      },
      asio::detached);
  io.run();
  return elapsed;
}

int run_listener(const std::string& address, unsigned short port, const fs::path& inbox,
                 int count) {
  fs::create_directories(inbox);
  asio::io_context io;
  common::testing::TestCa ca;
  auto config = listen_config(ca, inbox);
  std::atomic<int> received = 0;
  config.on_complete = std::make_shared<const lan::ReceiveComplete>([&](lan::LanReceived r) {
    std::error_code ec;
    fs::remove(r.path, ec);
    if (++received >= count) io.stop();
  });
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(address), port));
  asio::co_spawn(io, lan::accept_loop(std::move(acceptor), config), asio::detached);
  std::printf("listening\n");
  std::fflush(stdout);
  io.run();
  return received >= count ? 0 : 1;
}

int run_sender(const std::string& address, unsigned short port, std::uint64_t mib, int count) {
  const fs::path dir = fs::temp_directory_path() / ("tessaro-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "source.bin";
  const std::uint64_t size = mib << 20;
  const std::string sha = write_random_file(file, size);
  common::testing::TestCa ca;
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const double s = send_once(ca, endpoint, file, sha, size);
    if (s < 0) {
      ++failed;
      continue;
    }
    std::printf("direct ms      %8.2f\n", s * 1e3);
    std::printf("direct (Noise) %8.1f MB/s\n", static_cast<double>(size) / 1e6 / s);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return failed ? 1 : 0;
}

// Direct transfers through the listener and the sender of the LAN protocol: `count`
// of them one after another to one listener, as a folder's files go to one device; the
// seconds each took, or a negative number for one that failed.
std::vector<double> direct_transfers(const fs::path& file, const std::string& sha,
                                     std::uint64_t size, const fs::path& inbox, int count) {
  // Each side on its own thread, as on two machines.
  asio::io_context listener_io;
  common::testing::TestCa ca;
  auto config = listen_config(ca, inbox);
  std::atomic<int> received = 0;
  config.on_complete = std::make_shared<const lan::ReceiveComplete>([&](lan::LanReceived r) {
    std::error_code ec;
    fs::remove(r.path, ec);
    ++received;
  });

  tcp::acceptor acceptor(listener_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = acceptor.local_endpoint();
  asio::co_spawn(listener_io, lan::accept_loop(std::move(acceptor), config), asio::detached);
  std::thread listener([&] { listener_io.run(); });

  std::vector<double> elapsed;
  for (int i = 0; i < count; ++i) {
    elapsed.push_back(send_once(ca, endpoint, file, sha, size));
    // The listener reports the file after it answered "done": give it a moment, so
    // that the next transfer does not overlap this one's end.
    for (int wait = 0; wait < 5000 && received <= i; ++wait) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (received <= i) std::fprintf(stderr, "the listener did not report the file\n");
  }
  listener_io.stop();
  listener.join();
  return elapsed;
}

// The same bytes read from the file and written over a plain TCP connection.
double plain_copy(const fs::path& file, std::uint64_t size) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = acceptor.local_endpoint();
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
        std::vector<char> buffer(kBlock);
        std::ofstream out(file.string() + ".copy", std::ios::binary);
        for (std::uint64_t got = 0; got < size;) {
          const auto n = co_await peer.async_read_some(asio::buffer(buffer), asio::use_awaitable);
          out.write(buffer.data(), static_cast<std::streamsize>(n));
          got += n;
        }
        out.flush();
        elapsed = seconds_since(start);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect(endpoint, asio::use_awaitable);
        std::ifstream in(file, std::ios::binary);
        std::vector<char> buffer(kBlock);
        while (in) {
          in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
          co_await asio::async_write(socket, asio::buffer(buffer.data(), in.gcount()),
                                     asio::use_awaitable);
        }
      },
      asio::detached);
  io.run();
  fs::remove(file.string() + ".copy");
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "listen" || mode == "send") && argc == 6) {
    const auto port = static_cast<unsigned short>(std::strtoul(argv[3], nullptr, 10));
    const int count = std::atoi(argv[5]);
    if (mode == "listen") return run_listener(argv[2], port, argv[4], count);
    return run_sender(argv[2], port, std::strtoull(argv[4], nullptr, 10), count);
  }
  if (mode == "listen" || mode == "send") {
    std::fprintf(stderr,
                 "usage: bench_lan_transfer listen ADDRESS PORT FOLDER COUNT\n"
                 "       bench_lan_transfer send ADDRESS PORT MIB COUNT\n");
    return 2;
  }
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const std::uint64_t size = mib << 20;
  const fs::path dir = fs::temp_directory_path() / ("tessaro-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "source.bin";
  const std::string sha = write_random_file(file, size);

  const double plain = plain_copy(file, size);
  const auto direct = direct_transfers(file, sha, size, dir / "inbox", count);
  fs::remove_all(dir);

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("size           %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("plain TCP copy %8.1f MB/s\n", mb / plain);
  std::printf("plain ms       %8.2f\n", plain * 1e3);
  int failed = 0;
  for (std::size_t i = 0; i < direct.size(); ++i) {
    if (direct[i] < 0) {
      ++failed;
      continue;
    }
    // The first transfer of a process also starts its threads and loads its code.
    const char* which = i == 0 ? "first" : "next ";
    std::printf("direct (Noise) %8.1f MB/s %s\n", mb / direct[i], which);
    std::printf("direct/plain   %8.2f %s\n", plain / direct[i], which);
    std::printf("direct ms      %8.3f %s\n", direct[i] * 1e3, which);
  }
  return failed ? 1 : 0;
}
