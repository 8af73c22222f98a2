// The sender's side of one direct delivery: connect, secure channel, offer, data frames
// of at most 60 KiB, and the receiver's confirmation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>

#include "parlaneo/lan/handshake.h"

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
asio::awaitable<LanResult<PeerIdentity>> send_file_to_peer(tcp::endpoint peer,
                                                           DirectIdentity identity,
                                                           std::string ca_pub,
                                                           Uuid expected_account,
                                                           OutgoingFile file,
                                                           SendProgress on_progress,
                                                           LanLimits limits = {});

}  // namespace parlaneo::lan
