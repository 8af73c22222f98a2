// The chaining key, the handshake hash and the handshake cipher of a Noise handshake.
#pragma once

#include <string_view>
#include <utility>

#include "parlaneo/noise/cipher_state.h"

namespace parlaneo::noise {

using Hash = std::array<std::uint8_t, kHashLen>;

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);

  void mix_key(ByteView input_key_material);
  void mix_hash(ByteView data);
  void mix_key_and_hash(ByteView input_key_material);
  const Hash& handshake_hash() const { return h_; }
  bool has_key() const { return cipher_.has_key(); }

  Result<void> encrypt_and_hash(ByteView plaintext, Bytes& out);
  Result<void> decrypt_and_hash(ByteView ciphertext, Bytes& out);

  // The two transport cipher states: first for initiator to responder, second for the
  // other direction.
  std::pair<CipherState, CipherState> split() const;

 private:
  Hash ck_{};
  Hash h_{};
  CipherState cipher_;
};

}  // namespace parlaneo::noise
