// The secure channel set-up of every LAN connection: a Noise XX handshake in handshake
// frames, then the certificate exchange inside the channel and the check of the peer's
// certificate. The whole step runs under one deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "parlaneo/common/cert.h"
#include "parlaneo/lan/channel.h"

namespace parlaneo::lan {

using common::DirectIdentity;
using common::PeerIdentity;
using common::Uuid;

struct HandshakeOutcome {
  SecureChannel channel;
  PeerIdentity peer;
};

// This device's certificate as a Cert message.
LanMsg cert_to_json(const common::DeviceCert& cert);

// The peer certificate check; failures are LanError Cert with the failing step's text.
LanResult<PeerIdentity> verify_peer_cert(std::string_view cert_json,
                                         std::optional<std::span<const std::uint8_t>> peer_static,
                                         std::string_view ca_pub_hex,
                                         const std::optional<Uuid>& expected_account,
                                         std::int64_t now);

// The sender's side: messages 1 and 3, then sends its certificate and reads the peer's.
// Fails with Protocol "握手超时" when limits.handshake_timeout passes while waiting.
asio::awaitable<LanResult<HandshakeOutcome>> initiator_handshake(tcp::socket stream,
                                                                 DirectIdentity identity,
                                                                 std::string ca_pub,
                                                                 Uuid expected_account,
                                                                 LanLimits limits = {});

// The receiver's side: message 2, then reads the peer's certificate and sends its own.
asio::awaitable<LanResult<HandshakeOutcome>> responder_handshake(tcp::socket stream,
                                                                 DirectIdentity identity,
                                                                 std::string ca_pub,
                                                                 Uuid expected_account,
                                                                 LanLimits limits = {});

}  // namespace parlaneo::lan
