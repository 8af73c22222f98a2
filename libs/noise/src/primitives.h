// OpenSSL-backed primitives of the Noise suite 25519_ChaChaPoly_BLAKE2s.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "parlaneo/noise/cipher_state.h"

struct evp_pkey_st;

namespace parlaneo::noise::detail {

using Digest = std::array<std::uint8_t, kHashLen>;

// BLAKE2s-256 over the concatenation of the parts.
Digest blake2s(std::initializer_list<ByteView> parts);
// HMAC-BLAKE2s (block length 64).
Digest hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts);
// HKDF as Noise defines it: two or three outputs from the chaining key.
void hkdf(ByteView chaining_key, ByteView ikm, Digest& out1, Digest& out2, Digest* out3 = nullptr);

// A private X25519 key (not necessarily clamped) made ready for exchanges once: its
// public key is derived when it is made, not again for every exchange.
class DhKey {
 public:
  // Any length but kDhLen is an initialization error (OpenSSL refuses it).
  static Result<DhKey> from_private(ByteView priv);

  const Key& public_key() const { return pub_; }
  // The shared secret with the peer's public key; a low-order peer key, whose result is
  // all zero, fails.
  Result<Key> exchange(const Key& peer_pub) const;

 private:
  struct Free {
    void operator()(evp_pkey_st* p) const;
  };
  std::unique_ptr<evp_pkey_st, Free> pkey_;
  Key pub_{};
};

// X25519 public key of a (not necessarily clamped) private key.
Result<Key> x25519_public(const Key& priv);
Result<Key> random_key();

// ChaCha20-Poly1305 with the Noise nonce (4 zero bytes, 64-bit little-endian counter).
// `context` keeps the key set up from one message to the next.
// Seals into `dst`, which has room for the plaintext and the tag.
void aead_seal_to(AeadContext& context, const Key& key, std::uint64_t n, ByteView ad,
                  ByteView plaintext, std::uint8_t* dst);
// Opens into `dst`, which has room for the ciphertext less its tag; false (and
// `dst` wiped) when the tag does not verify.
bool aead_open_to(AeadContext& context, const Key& key, std::uint64_t n, ByteView ad,
                  ByteView ciphertext, std::uint8_t* dst);
Result<void> aead_seal(AeadContext& context, const Key& key, std::uint64_t n, ByteView ad,
                       ByteView plaintext, Bytes& out);
Result<void> aead_open(AeadContext& context, const Key& key, std::uint64_t n, ByteView ad,
                       ByteView ciphertext, Bytes& out);

void wipe(void* p, std::size_t n);

}  // namespace parlaneo::noise::detail
