// A device certificate: the account's certificate authority vouches that the
// device with this id and X25519 public key belongs to the account.
#pragma once

#include <cstdint>
#include <string>

namespace parlaneo::common {

// The signed part of a certificate, in the order its fields are written.
struct DeviceCertBody {
  std::string device_id;
  std::string user_id;
  std::string name;
  std::string pub_key;  // 64 lowercase hexadecimal characters
  std::int64_t issued_at = 0;  // seconds since the Unix epoch

  bool operator==(const DeviceCertBody&) const = default;
};

struct DeviceCert {
  DeviceCertBody body;
  std::string sig;  // hexadecimal Ed25519 signature over the body's JSON

  bool operator==(const DeviceCert&) const = default;
};

}  // namespace parlaneo::common
