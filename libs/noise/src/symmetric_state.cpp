/*
 * Holds what both sides of a handshake must agree on: a chaining key, a running hash and the
 * current cipher. Exchange results renew the chaining key and the cipher key, while transmitted
 * data goes into the hash, which serves as associated data, so a difference between the two sides
 * makes the next keyed decryption fail.
 */
#include "parlaneo/noise/symmetric_state.h"

#include <algorithm>
#include <cstring>

#include "primitives.h"

namespace parlaneo::noise {

SymmetricState::SymmetricState(std::string_view protocol_name) {
  const ByteView name(reinterpret_cast<const std::uint8_t*>(protocol_name.data()),
                      protocol_name.size());
  if (name.size() <= kHashLen) {
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    h_ = detail::blake2s({name});
  }
  ck_ = h_;
}

void SymmetricState::mix_key(ByteView input_key_material) {
  detail::Digest ck{}, temp_k{};
  detail::hkdf(ck_, input_key_material, ck, temp_k);
  ck_ = ck;
  cipher_.initialize_key(temp_k);
  detail::wipe(temp_k.data(), temp_k.size());
  detail::wipe(ck.data(), ck.size());
}

void SymmetricState::mix_hash(ByteView data) { h_ = detail::blake2s({h_, data}); }

void SymmetricState::mix_key_and_hash(ByteView input_key_material) {
  detail::Digest ck{}, temp_h{}, temp_k{};
  detail::hkdf(ck_, input_key_material, ck, temp_h, &temp_k);
  ck_ = ck;
  mix_hash(temp_h);
  cipher_.initialize_key(temp_k);
  detail::wipe(temp_k.data(), temp_k.size());
}

Result<void> SymmetricState::encrypt_and_hash(ByteView plaintext, Bytes& out) {
  const std::size_t start = out.size();
  if (auto r = cipher_.encrypt_with_ad(h_, plaintext, out); !r) return r;
  // Hashes the ciphertext, the bytes the reader also sees; the offset skips what out held before
  // this call.
  mix_hash(ByteView(out).subspan(start));
  return {};
}

Result<void> SymmetricState::decrypt_and_hash(ByteView ciphertext, Bytes& out) {
  if (auto r = cipher_.decrypt_with_ad(h_, ciphertext, out); !r) return r;
  // Reached only after a successful decryption, so a rejected ciphertext does not change the hash.
  mix_hash(ciphertext);
  return {};
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  detail::Digest k1{}, k2{};
  // The empty input adds no new secret: both transport keys follow from the final chaining key.
  detail::hkdf(ck_, {}, k1, k2);
  std::pair<CipherState, CipherState> out{CipherState(k1), CipherState(k2)};
  detail::wipe(k1.data(), k1.size());
  detail::wipe(k2.data(), k2.size());
  return out;
}

}  // namespace parlaneo::noise
