// Device certificates on the LAN side: the exact bytes the account's CA signs, the
// signature check, the full check of a peer's certificate after the Noise handshake, and
// the check that this device's key matches its own certificate.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "parlaneo/common/device_cert.h"
#include "parlaneo/common/uuid_text.h"
#include "parlaneo/noise/static_key.h"

namespace parlaneo::common {

// A certificate is valid up to and including issued_at + one year.
inline constexpr std::int64_t kCertValiditySecs = 31'536'000;

using DeviceKey = std::array<std::uint8_t, 32>;

// The verified identity of a LAN peer.
struct PeerIdentity {
  Uuid device_id;
  Uuid user_id;
  std::string name;

  friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};

// This device's certificate with its X25519 private key, made ready for handshakes
// once; copies share the one key.
struct DirectIdentity {
  DeviceCert cert;
  noise::StaticKey key;
};

// Compact JSON with the six members in this order:
// {"device_id":…,"user_id":…,"name":…,"pub_key":…,"issued_at":…,"sig":…}
std::string device_cert_to_json(const DeviceCert& cert);

// Strict reader for a certificate received from a peer: exactly one JSON object (then
// only spaces, tabs, line feeds, carriage returns), the six members each exactly once
// with their types (issued_at an integer in the int64 range), other members ignored.
// The error is the reader's message.
std::expected<DeviceCert, std::string> parse_device_cert_json(std::string_view text);

// The signed body: compact JSON of device_id, user_id, name, pub_key, issued_at.
std::string cert_body_json(const DeviceCertBody& body);

// Ed25519 (RFC 8032, pure) signature of the CA over the body. Any failure is false.
bool verify_device_cert(const DeviceCert& cert, std::string_view ca_pub_hex);

// issued_at + one year, saturating at the int64 range.
std::int64_t cert_valid_until(std::int64_t issued_at);

// Checks a certificate received from a peer, in order: parse, signature, expiry, peer
// static key present, key matches pub_key, expected account, device id, user id. The
// error is the text of the first failing step.
std::expected<PeerIdentity, std::string> check_peer_cert(
    std::string_view cert_json, std::optional<std::span<const std::uint8_t>> peer_static,
    std::string_view ca_pub_hex, const std::optional<Uuid>& expected_account,
    std::int64_t now);

// Whole Unix seconds of the system clock; 0 before 1970.
std::int64_t now_unix_secs();
std::int64_t unix_secs(std::chrono::system_clock::time_point t);

// The X25519 public key of a device key (clamped on a working copy) as 64
// lowercase hexadecimal characters.
std::string x25519_public_key_hex(const DeviceKey& device_key);

// The identity when the key's X25519 public key (lowercase hex) equals cert.pub_key.
std::optional<DirectIdentity> check_local_identity(noise::StaticKey key, DeviceCert cert);
// The same for the raw key, which the identity holds made ready; the caller wipes its
// raw bytes.
std::optional<DirectIdentity> check_local_identity(const DeviceKey& device_key, DeviceCert cert);

}  // namespace parlaneo::common
