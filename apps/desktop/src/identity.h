// This device's identity for direct transfers: its certificate together with
// the X25519 device key that the certificate names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "parlaneo/common/device_cert.h"

namespace parlaneo::desktop {

using DeviceKey = std::array<std::uint8_t, 32>;

struct DirectIdentity {
  common::DeviceCert cert;
  DeviceKey key{};
};

// The X25519 public key of a device key (clamped on a copy) as 64 lowercase
// hexadecimal characters.
std::string device_pub_key_hex(const DeviceKey& key);

// The identity when the certificate's `pub_key` equals the key's public key
// text byte for byte; nothing otherwise. Checks neither signature nor age.
std::optional<DirectIdentity> check_local_identity(const DeviceKey& key, common::DeviceCert cert);

}  // namespace parlaneo::desktop
