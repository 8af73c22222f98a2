// A long-lived X25519 private key made ready for handshakes once. Copies share one
// immutable OpenSSL key, so they are cheap and may be used by many handshakes on many
// threads at once; OpenSSL clears the private key when the last copy goes.
#pragma once

#include <memory>

#include "parlaneo/noise/cipher_state.h"

namespace parlaneo::noise {

namespace detail {
class DhKey;
}  // namespace detail

class StaticKey {
 public:
  // No key; a handshake created with it fails with a prerequisite error.
  StaticKey() = default;

  // The key from its 32 raw bytes (not necessarily clamped); any other length is an
  // initialization error. The caller wipes the bytes it owns once the key is made.
  static Result<StaticKey> from_private(ByteView private_key);

  bool has_value() const { return key_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // The X25519 public key; all zero without a key.
  const Key& public_key() const { return public_; }

 private:
  friend class HandshakeState;

  std::shared_ptr<const detail::DhKey> key_;
  Key public_{};
};

}  // namespace parlaneo::noise
