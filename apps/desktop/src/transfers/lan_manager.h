// The application side of LAN direct transfer: delivering a file to the
// account's other devices on the local network, the LAN service that keeps this
// device reachable and announced, the discovery of peers, and the listener that
// receives files from them.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/state.h"
#include "parlaneo/lan/listen.h"
#include "parlaneo/lan/proto.h"
#include "parlaneo/mdns/daemon.h"
#include "transfers/shared_device_list.h"

namespace parlaneo::desktop {

// The service type under which devices of this program announce themselves.
inline constexpr std::string_view kLanServiceType = "_tessaro._tcp.local.";

// ---- Sending --------------------------------------------------------------

// One device to deliver to: its id as 36-character lowercase hyphenated text
// and the address at which the LAN service last resolved it.
struct LanTarget {
  std::string device_id;
  PeerAddr addr;
  bool operator==(const LanTarget&) const = default;
};

// The targets among the account's devices, in the given order: this device is
// skipped, and so is every device without an entry in `peers` (looked up by
// its lowercase hyphenated id).
std::vector<LanTarget> collect_peer_addrs(const std::vector<Uuid>& device_ids, const Uuid& own_id,
                                          const std::map<std::string, PeerAddr>& peers);

// The direct delivery of one file, begun before the file's digest is known. At
// once it asks for the account's device list (one answer serves the sends that
// begin within 2 s, see SharedDeviceList) and, when the device has a turn free
// (lan::SendTurns), connects up to the secure channel to the first device that
// the LAN service knows of those that the last successful answer for this
// account named, while that answer is as fresh as the session's view of the
// account (asked since the notification channel last opened, at most 10 minutes
// ago); else it does so once the fresh answer is in. A device that no such answer
// has named never hears from this one before its list arrives, and later
// devices of the list are connected when the job reaches them. `deliver` waits
// for the list, closes the early connection unless the list's first device is
// the one it reached, and offers the hashed file to the listed devices one after
// the other as lan_send_file does. Dropping the object without `deliver` closes
// the connection unused.
class LanDelivery {
 public:
  // `expected_account` and `limits` as for lan_send_file; with the nil UUID
  // nothing is connected early. `fetch` asks for the account's device list;
  // without one, the server's list of the state's session.
  LanDelivery(AppStatePtr st, Uuid expected_account, lan::LanLimits limits = {},
              SharedDeviceList::Fetch fetch = {});
  ~LanDelivery();
  LanDelivery(const LanDelivery&) = delete;
  LanDelivery& operator=(const LanDelivery&) = delete;

  // Once only.
  awaitable<std::vector<std::string>> deliver(std::string job_id, std::string name,
                                              std::filesystem::path path, std::string sha256,
                                              std::uint64_t size);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Delivers one measured and hashed file directly to every other device of the
// account that the LAN service knows on the local network, one after the
// other, and returns the ids of the devices that confirmed receipt, in the
// order they were tried (empty when there is no direct identity, the device
// list cannot be fetched or no device is reachable). Progress goes out as
// "send-progress" events of phase "direct" under `job_id`. A failed delivery,
// one that ended by an exception too, is logged and skipped; the call itself
// never fails. `expected_account` is the signed-in user's id (the nil UUID
// without a session): every receiver must belong to it. A send to a device
// that has all its turns of direct connections out (lan::SendTurns) waits for
// one while the device's sends make headway (a running send moves bytes, or a
// turn passes on); when none has for as long as a data frame may take
// (`limits.send_frame_timeout`), or a running send gives up on the device by
// its time limits, the device counts as not reached.
awaitable<std::vector<std::string>> lan_send_file(AppStatePtr st, std::string job_id,
                                                  std::string name, std::filesystem::path path,
                                                  std::string sha256, std::uint64_t size,
                                                  Uuid expected_account,
                                                  lan::LanLimits limits = {});

// ---- The LAN service ------------------------------------------------------

// "dev-" + the device id (lowercase hyphenated; the nil UUID when the text is
// not a UUID), and "pl-" + the same UUID as 32 hexadecimal digits + ".local.".
std::string lan_instance_name(std::string_view device_id);
std::string lan_host_name(std::string_view device_id);

// The address of this machine on the interface that routes outwards, found
// without sending anything; 127.0.0.1 when there is none.
boost::asio::ip::address probe_local_address();

// Applies one browse event to the peer map: a resolved "dev-<uuid>" instance of
// the service type is stored under the text after "dev-", a removed "dev-…"
// instance is dropped; everything else is ignored.
void apply_browse_event(AppState& st, const mdns::BrowseEvent& event);

// The discovery thread's body: applies browse events until `lan_generation`
// leaves `generation`, then stops browsing. It waits at most 1 second per
// round, and as long when the event channel has closed.
void lan_browse_loop(mdns::Daemon daemon, mdns::Receiver events, AppStatePtr st,
                     std::uint64_t generation);

// Completes once `lan_generation` no longer equals `generation` (checked at
// once, then every 500 ms).
awaitable<void> wait_for_lan_stop(AppStatePtr st, std::uint64_t generation);

// Runs the accept loop on the listening socket until the generation ends; then
// the socket is closed. Accepted connections run on to their end.
awaitable<void> lan_listener_task(boost::asio::ip::tcp::acceptor listener,
                                  lan::LanListenConfig config, AppStatePtr st,
                                  std::uint64_t generation);

// The listener configuration of one service run: this device's identity, the
// account's CA key and id, the receive folder, every offer accepted, and the
// reception callbacks (lan_reception.h) bound to `st`.
lan::LanListenConfig make_lan_listen_config(const AppStatePtr& st, const DirectIdentity& identity,
                                            const std::string& ca_pub);

// run_lan_service itself is declared in services.h.

}  // namespace parlaneo::desktop
