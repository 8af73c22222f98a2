// Loopback socket pairs, test identities signed by a test CA, and a runner for
// coroutines on a single-threaded io_context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "ca_fixture.h"
#include "parlaneo/common/uuid_text.h"
#include "parlaneo/lan/handshake.h"
#include "parlaneo/noise/handshake_state.h"

namespace parlaneo::lan::testing {

namespace asio = boost::asio;

inline constexpr char kAccount[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

inline Uuid uuid(const char* text) { return *common::parse_uuid(text); }

// A device of an account, with its certificate issued by `ca`.
inline DirectIdentity make_identity(const common::testing::TestCa& ca, std::uint8_t key_seed,
                                    std::string device_id, std::string name,
                                    std::string account = kAccount) {
  const auto key = common::testing::device_key(key_seed);
  common::DeviceCertBody body{std::move(device_id), std::move(account), std::move(name),
                              common::to_hex(common::testing::device_pub(key)),
                              common::now_unix_secs()};
  return DirectIdentity{ca.issue(std::move(body)), common::testing::device_static_key(key_seed)};
}

// Starts `op` on the io_context; its result lands in the returned slot once io.run()
// has driven it to the end. Exceptions leave io.run().
template <typename T>
std::shared_ptr<std::optional<T>> spawn(asio::io_context& io, asio::awaitable<T> op) {
  auto slot = std::make_shared<std::optional<T>>();
  asio::co_spawn(
      io,
      [](asio::awaitable<T> op, std::shared_ptr<std::optional<T>> slot) -> asio::awaitable<void> {
        slot->emplace(co_await std::move(op));
      }(std::move(op), slot),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  return slot;
}

inline void spawn_void(asio::io_context& io, asio::awaitable<void> op) {
  asio::co_spawn(io, std::move(op), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Runs one coroutine to its end and returns its result.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto slot = spawn(io, std::move(op));
  io.restart();
  io.run();
  return std::move(slot->value());
}

struct SocketPair {
  tcp::socket client;
  tcp::socket server;
};

inline SocketPair socket_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server(io);
  acceptor.accept(server);
  return {std::move(client), std::move(server)};
}

// A folder of its own under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("parlaneo-lan-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Both halves of a finished Noise handshake, made in memory, for channel tests.
inline std::pair<noise::TransportState, noise::TransportState> transport_pair() {
  auto i = noise::HandshakeState::create({.role = noise::Role::Initiator,
                                          .static_key = common::testing::device_static_key(1)});
  auto r = noise::HandshakeState::create({.role = noise::Role::Responder,
                                          .static_key = common::testing::device_static_key(2)});
  r->read_message(i->write_message({}).value()).value();
  i->read_message(r->write_message({}).value()).value();
  r->read_message(i->write_message({}).value()).value();
  return {std::move(*i).into_transport().value(), std::move(*r).into_transport().value()};
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace parlaneo::lan::testing
