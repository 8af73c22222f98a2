// What an accept loop holds at once, and the log of what it refuses beyond that.
//
// Until its peer has authenticated, a connection is a stranger: it costs little (a task
// on the shared I/O threads), and few are held, both in all and from any one address.
// Beyond the bound in all the oldest stranger is told to go; beyond the bound of one
// address the newest from that address is closed at once, so that one busy host shuts
// out only itself. An authenticated device holds a bounded number of connections, each
// with threads of its own. Every refusal is logged once per cause, then at most once
// per interval with how many there were since.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parlaneo/common/uuid_text.h"
#include "parlaneo/lan/held_place.h"
#include "parlaneo/lan/proto.h"

namespace parlaneo::lan::detail {

namespace asio = boost::asio;

enum class Refusal : std::uint8_t {
  AddressBusy,  // a stranger beyond the bound of its address, closed at once
  Displaced,    // the oldest stranger, told to go for a newer one
  DeviceBusy,   // a device beyond its bound of connections
  NoThread,     // no thread could be started for an authenticated connection
};

// One warning per cause, then at most one per interval with the count since the last
// and the addresses or devices refused, each with its count (the first kMostNamed of
// them; the refusals of the others are counted together); what is left is logged when
// the log goes.
class RefusalLog {
 public:
  static constexpr std::size_t kMostNamed = 8;

  explicit RefusalLog(std::chrono::milliseconds interval) : interval_(interval) {}
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // `about` names the address or the device, where the cause has one.
  void note(Refusal cause, std::string_view about = {});

 private:
  struct Cause {
    std::size_t unlogged = 0;
    std::optional<std::chrono::steady_clock::time_point> logged_at;
    // Since the last line: who was refused, in the order first seen, with counts.
    std::vector<std::pair<std::string, std::size_t>> named;
    std::size_t others = 0;  // refusals of those beyond the named ones
  };
  static void write(Refusal cause, const Cause& counted);

  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::array<Cause, 4> causes_{};
};

// The connections whose peers have not authenticated yet, oldest first.
class Strangers {
 public:
  // One connection: told to go by its timer, which expires at once, on its strand.
  struct Entry {
    Entry(const asio::any_io_executor& strand, asio::ip::address address)
        : strand(strand),
          address(std::move(address)),
          told_to_go(strand, asio::steady_timer::time_point::max()) {}
    asio::any_io_executor strand;
    asio::ip::address address;
    asio::steady_timer told_to_go;  // used on `strand` only
    std::list<std::shared_ptr<Entry>>::iterator place;
    bool held = false;
  };
  struct Admitted {
    std::shared_ptr<Entry> entry;  // none: its address holds its bound already
    bool displaced = false;        // the oldest stranger was told to go for it
  };

  Strangers(std::size_t most, std::size_t most_per_address)
      : most_(std::max<std::size_t>(1, most)),
        most_per_address_(std::max<std::size_t>(1, most_per_address)) {}

  // Holds a new connection from `address` whose task runs on `strand`.
  Admitted admit(const asio::any_io_executor& strand, const asio::ip::address& address);
  // The connection's peer has authenticated, or the connection ended.
  void leave(Entry& entry);

 private:
  const std::size_t most_;
  const std::size_t most_per_address_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Entry>> held_;
  std::map<asio::ip::address, std::size_t> per_address_;
};

// A connection's place among the strangers: left when the object goes, however its
// handshake ends (an exception included), or before by leave().
class StrangerPlace {
 public:
  // `entry` none: a connection held among no strangers.
  StrangerPlace(Strangers& strangers, std::shared_ptr<Strangers::Entry> entry)
      : strangers_(&strangers), entry_(std::move(entry)) {}
  ~StrangerPlace() { leave(); }
  StrangerPlace(const StrangerPlace&) = delete;
  StrangerPlace& operator=(const StrangerPlace&) = delete;

  // The connection's peer has authenticated, or the connection ends.
  void leave() {
    if (entry_) strangers_->leave(*std::exchange(entry_, nullptr));
  }

 private:
  Strangers* strangers_;
  std::shared_ptr<Strangers::Entry> entry_;
};

// The connections each authenticated device holds.
class DeviceHolds {
 public:
  explicit DeviceHolds(std::size_t most) : most_(most) {}

  // A connection of a device, counted until it goes.
  using Hold = HeldPlace<DeviceHolds, common::Uuid>;

  // None when the device holds its bound already.
  std::optional<Hold> take(const common::Uuid& device);

 private:
  friend Hold;
  void give_back(const common::Uuid& device);

  const std::size_t most_;
  std::mutex mutex_;
  std::map<common::Uuid, std::size_t> held_;
};

// A device's place among its connections, given back before the connection's last
// answer: the sender takes its next turn only once it has that answer, so a sender that
// keeps within the device's bound never finds it taken.
using DevicePlace = std::optional<DeviceHolds::Hold>;

// Everything one accept loop bounds; its connections share it and may outlive the loop.
struct ConnectionBounds {
  explicit ConnectionBounds(const LanLimits& limits)
      : strangers(limits.unauthenticated_connections, limits.unauthenticated_per_address),
        devices(limits.connections_per_device),
        refusals(limits.refusal_log_interval) {}

  Strangers strangers;
  DeviceHolds devices;
  RefusalLog refusals;
};

}  // namespace parlaneo::lan::detail
