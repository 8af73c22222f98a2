// This device's identity for direct transfers: its certificate together with
// the X25519 device key that the certificate names.
#pragma once

#include <string>

#include "parlaneo/common/cert.h"
#include "parlaneo/common/hex.h"
#include "parlaneo/noise/static_key.h"

namespace parlaneo::desktop {

using common::check_local_identity;
using common::DeviceKey;
using common::DirectIdentity;

// The X25519 public key of a device key as 64 lowercase hexadecimal characters.
inline std::string device_pub_key_hex(const DeviceKey& key) {
  return common::x25519_public_key_hex(key);
}
inline std::string device_pub_key_hex(const noise::StaticKey& key) {
  return common::to_hex(key.public_key());
}

}  // namespace parlaneo::desktop
