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
#include <optional>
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

// Called with (bytes sent so far, total size) after the first data frame is sent, after
// the last, and between them at most every 50 ms: once the bytes sent have grown by about
// a MiB or, on a slow link, about every 250 ms while bytes go out, whichever comes first.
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
// they asked, for as long as the device's sends make headway (send_in_turn keeps them
// told). Turns, and the waits for them, must end before the object goes.
class SendTurns {
 public:
  explicit SendTurns(std::size_t most_per_device)
      : most_(std::max<std::size_t>(1, most_per_device)) {}
  SendTurns(const SendTurns&) = delete;
  SendTurns& operator=(const SendTurns&) = delete;

  // One turn to a device; it ends when the object goes.
  using Turn = HeldPlace<SendTurns, std::string>;

  // A turn at once when the device has one free; none when all are out (then sends wait
  // for them), without joining the wait.
  std::optional<Turn> try_take(const std::string& device);

  // Waits, when the device has all its turns out, for one to come to it. The wait goes
  // on while the device's sends make headway: while a running send moves bytes (moved()),
  // a holder still prepares its file (preparing()), or a turn ends and passes to a send
  // ahead of this one (a burst drains at its own pace, and a few large files that hold
  // every turn for longer than `limit` keep their waiters; a receiver that hands its data
  // to a slow disk may take none for seconds). Once none of that has happened for
  // `limit` since the wait began, or when a running send gives up on the device
  // (gave_up()), it fails with Protocol "连接超时", as a connection that takes too long,
  // and the device counts as not reached.
  asio::awaitable<LanResult<Turn>> take(std::string device, std::chrono::milliseconds limit);

  // A send that holds a turn to the device moved bytes (called with its progress).
  void moved(const std::string& device);

  // The send that holds `turn` gave up on its device by the time limits of its data (a
  // frame, the confirmation): the device takes nothing, and every send that waits for
  // its turns gives up now instead of taking the turn to a device that its running
  // sends no longer wait for. Called before the turn ends.
  void gave_up(const Turn& turn);

  // Marks a held turn whose sender is still preparing its file (hashing it) before the
  // offer: the device is not stuck meanwhile, so waits for its turns do not run out while
  // any such mark stands, and count anew from its end. Ends when the object goes.
  class Preparing {
   public:
    Preparing(SendTurns& owner, std::string device)
        : owner_(&owner), device_(std::move(device)) {}
    Preparing(Preparing&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), device_(std::move(other.device_)) {}
    Preparing& operator=(Preparing&&) = delete;
    ~Preparing() {
      if (owner_ != nullptr) owner_->prepared(device_);
    }

   private:
    SendTurns* owner_;
    std::string device_;
  };
  Preparing preparing(const std::string& device);

 private:
  struct Waiter;
  struct Device {
    std::size_t running = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
    // When a running send last moved bytes, a turn last passed to a waiter, or a sender
    // last finished preparing its file.
    std::chrono::steady_clock::time_point headway{};
    std::size_t preparing = 0;  // Preparing marks that stand
  };
  friend Turn;
  // A turn ends: it goes to the first send that waits, if any.
  void give_back(const std::string& device);
  // A Preparing mark ends.
  void prepared(const std::string& device);
  // Forgets a device that holds nothing; under the mutex.
  void forget_if_idle(std::map<std::string, Device>::iterator found);
  // Sets the waiter's timer to go off at `when`; on the waiter's strand.
  void arm_wait(std::string device, std::shared_ptr<Waiter> waiter, std::chrono::milliseconds limit,
                std::chrono::steady_clock::time_point when);
  // The waiter's timer went off: it gives up, unless the device's sends made headway
  // meanwhile, and then tells when to look again.
  std::optional<std::chrono::steady_clock::time_point> look_again_or_give_up(
      const std::string& device, Waiter& waiter, std::chrono::milliseconds limit);

  const std::size_t most_;
  std::mutex mutex_;
  std::map<std::string, Device> devices_;
};

// send_file_to_peer to the device `device` at `peer` in one of its turns: waits for the
// turn (SendTurns::take, for as long as a data frame may take, LanLimits::
// send_frame_timeout, without headway), tells the turns of the bytes the send moves, and
// of a send that gives up on the device by the time limits of its data.
asio::awaitable<LanResult<PeerIdentity>> send_in_turn(SendTurns& turns, std::string device,
                                                      tcp::endpoint peer, DirectIdentity identity,
                                                      std::string ca_pub, Uuid expected_account,
                                                      OutgoingFile file, SendProgress on_progress,
                                                      LanLimits limits = {}, LanTuning tuning = {});

// The same delivery begun before the file is known, so that its connection is set up
// while the file is still being hashed: connect and secure channel start at once, on a
// thread of the connection's own, which then waits there for the file and offers it as
// send_file_to_peer does. A connection that waited for its file longer than a third of a
// receiver's wait for an offer (LanLimits::offer_timeout) is closed and replaced by a new
// one before the offer. Dropped without a file, the connection closes once its set-up has
// ended, without an offer.
class EarlySend {
 public:
  // `home` is where the connection's thread is given back, never the thread itself.
  // `turn`, when given, is held until the connection has closed, offered or not, and
  // marked as preparing its file (SendTurns::preparing) until the file is handed over; a
  // set-up that fails gives both back at once. The send then keeps its turns told as
  // send_in_turn does.
  EarlySend(const asio::any_io_executor& home, tcp::endpoint peer, DirectIdentity identity,
            std::string ca_pub, Uuid expected_account, LanLimits limits = {}, LanTuning tuning = {},
            std::optional<SendTurns::Turn> turn = std::nullopt);
  EarlySend(EarlySend&&) noexcept;
  EarlySend& operator=(EarlySend&&) = delete;
  ~EarlySend();

  // Hands over the file, once; completes with the delivery's outcome, as
  // send_file_to_peer's. When the set-up failed before the file came, that failure is
  // past: the file goes on a connection made afresh, once (in a turn of its own, through
  // send_in_turn, when the send was given one). The progress callback runs on the
  // connection's thread; an exception of the connection's steps (one the callback threw,
  // say) reaches the caller here, as send_file_to_peer's does.
  asio::awaitable<LanResult<PeerIdentity>> send(OutgoingFile file, SendProgress on_progress);

  struct State;

 private:
  std::shared_ptr<State> state_;  // none: the process gave no thread
};

}  // namespace parlaneo::lan
