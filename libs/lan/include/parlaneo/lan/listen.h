// The receiver's side: one inbound connection carrying one file (secure channel, offer,
// accept policy, data into a temporary file, SHA-256 check, move to a free name,
// "done"), and the accept loop that gives every connection a task of its own.
//
// A connection costs a task on the shared I/O threads until its peer has authenticated,
// and a thread of its own (with its own event descriptors) only from then on. An accept
// loop holds at most LanLimits::unauthenticated_connections connections whose peers have
// not authenticated yet (the oldest closed beyond it) and unauthenticated_per_address
// from one address (the newest closed beyond it); an authenticated device holds at most
// connections_per_device, and the one beyond it, like one that finds no thread, has its
// offer answered with an error. Each refusal is logged once per cause, with a count.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "parlaneo/lan/handshake.h"
#include "parlaneo/lan/received_names.h"
#include "parlaneo/lan/tuning.h"

namespace parlaneo::lan {

// What a completed reception reports.
struct LanReceived {
  std::string name;            // the file name as offered
  std::filesystem::path path;  // where the file now lies
  std::string sha256;          // the offered SHA-256, lowercased
  std::string from_device;     // the offer's from_device, unchecked
  std::uint64_t size = 0;
  Uuid peer_device_id;  // from the peer's verified certificate
};

using AcceptPolicy = std::function<bool(const PeerIdentity& peer, const Offer& offer)>;
// Called after the first data frame, after the last, and between them at most every 50 ms,
// about every MiB or every 250 ms while bytes arrive, whichever comes first (the same pace
// as SendProgress).
using ReceiveProgress =
    std::function<void(const std::string& name, std::uint64_t received, std::uint64_t total)>;
// Called once the file is synced under its final name, before "done" goes to the peer:
// it counts as received even when the peer is gone by then.
using ReceiveComplete = std::function<void(LanReceived received)>;
using ReceiveFailed = std::function<void(const std::string& name, const std::string& error)>;

// The listener's configuration. Copies share the four callables, which may be called
// from several connections at once.
struct LanListenConfig {
  DirectIdentity identity;
  std::string ca_pub;
  Uuid account{};  // every peer must belong to this account
  std::filesystem::path receive_dir;
  std::shared_ptr<const AcceptPolicy> accept;
  std::shared_ptr<const ReceiveProgress> on_progress;
  std::shared_ptr<const ReceiveComplete> on_complete;
  std::shared_ptr<const ReceiveFailed> on_failed;
  LanLimits limits;
  LanTuning tuning;
};

bool accept_all_offers(const PeerIdentity& peer, const Offer& offer);
// "对端拒绝接收": the reason sent when the policy declines an offer.
std::string reject_reason_text();

// Accepts connections for ever, each into its own task on its own strand with a copy of
// `config` (the secure channel there, then, once the peer has authenticated, the rest on
// a thread of its own, where the callbacks run; an error end is logged at debug level
// as "直连处理结束: {}"), within the bounds above: beyond
// config.limits.unauthenticated_connections connections whose peers have not
// authenticated yet, the oldest of them is closed (its task ends with Protocol
// "未认证的连接过多，最早的已关闭"); beyond unauthenticated_per_address from one address,
// the new one is closed at once. A failed accept is logged ("直连 accept 失败: {}") and
// followed by a pause. Ends only when cancelled or destroyed, which closes the listening
// socket.
asio::awaitable<void> accept_loop(tcp::acceptor listener, LanListenConfig config);

}  // namespace parlaneo::lan
