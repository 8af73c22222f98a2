// The sender's side of one direct delivery: connect, secure channel, offer, data frames
// of at most 60 KiB, and the receiver's confirmation.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "parlaneo/lan/handshake.h"
#include "parlaneo/lan/held_place.h"
#include "parlaneo/lan/tuning.h"

namespace parlaneo::lan {

// The file as the send job measured and hashed it.
struct OutgoingFile {
  std::string name;
  std::filesystem::path path;
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::uint64_t size = 0;
};

// Called after every data frame with (bytes sent so far, total size).
using SendProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// Delivers `file` to the device listening at `peer`, on a thread of its own (the progress
// callback runs there); returns the identity of the device
// that confirmed receipt with "done". The offer's from_device is the name in this
// device's certificate. Time limits: connect, each data frame and the confirmation (see
// LanLimits), and the reply to the offer (Protocol "等待对端答复超时").
asio::awaitable<LanResult<PeerIdentity>> send_file_to_peer(
    tcp::endpoint peer, DirectIdentity identity, std::string ca_pub, Uuid expected_account,
    OutgoingFile file, SendProgress on_progress, LanLimits limits = {}, LanTuning tuning = {});

// Turns of the direct connections to each device: at most `most_per_device` at once to
// one device, so that a burst of sends (a dropped folder) never trips the receiver's
// bound on a device's connections; the sends beyond it wait for a turn, in the order
// they asked, each for a bounded time. Turns, and the waits for them, must end before
// the object goes.
class SendTurns {
 public:
  explicit SendTurns(std::size_t most_per_device)
      : most_(std::max<std::size_t>(1, most_per_device)) {}
  SendTurns(const SendTurns&) = delete;
  SendTurns& operator=(const SendTurns&) = delete;

  // One turn to a device; it ends when the object goes.
  using Turn = HeldPlace<SendTurns, std::string>;

  // Waits, when the device has all its turns out, for one to end, at most `limit`
  // (a send passes a connection's time: the device is not reached when no turn comes
  // within it); then fails with Protocol "连接超时", as a connection that takes too long.
  asio::awaitable<LanResult<Turn>> take(std::string device, std::chrono::milliseconds limit);

 private:
  struct Waiter;
  struct Device {
    std::size_t running = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
  };
  friend Turn;
  // A turn ends: it goes to the first send that waits, if any.
  void give_back(const std::string& device);
  // The waiter's time ran out before a turn came to it.
  void give_up(const std::string& device, Waiter& waiter);

  const std::size_t most_;
  std::mutex mutex_;
  std::map<std::string, Device> devices_;
};

}  // namespace parlaneo::lan
