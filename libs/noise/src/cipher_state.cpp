/*
 * Encrypts and decrypts with one ChaCha20-Poly1305 key and a counter used as the nonce. The two
 * calls that take associated data append to the caller's buffer and pass bytes through unchanged
 * while there is no key; the message calls refuse to run without one. With a key, each path checks
 * the counter, runs the AEAD helper and advances the counter only on success, so two ends stay in
 * step when messages are opened in the order they were sealed.
 */
#include "parlaneo/noise/cipher_state.h"

#include <limits>

#include "primitives.h"

namespace parlaneo::noise {

namespace {
constexpr std::uint64_t kNonceLimit = std::numeric_limits<std::uint64_t>::max();
}

CipherState::~CipherState() {
  if (key_) detail::wipe(key_->data(), key_->size());
}

// The cached AEAD context has to go together with the old key: it loads key bytes only when its
// direction changes, so a kept context would go on using the previous key. An empty optional
// returns the cipher to pass-through.
void CipherState::initialize_key(const std::optional<Key>& key) {
  if (key_) detail::wipe(key_->data(), key_->size());
  key_ = key;
  nonce_ = 0;
  aead_.reset();
}

Result<void> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out) {
  if (!key_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  // The highest nonce is reserved; a cipher that reaches it is used up.
  if (nonce_ == kNonceLimit) return std::unexpected(state_error("Exhausted"));
  if (auto r = detail::aead_seal(aead_, *key_, nonce_, ad, plaintext, out); !r) return r;
  ++nonce_;
  return {};
}

Result<void> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext, Bytes& out) {
  if (!key_) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return {};
  }
  if (nonce_ == kNonceLimit) return std::unexpected(state_error("Exhausted"));
  if (auto r = detail::aead_open(aead_, *key_, nonce_, ad, ciphertext, out); !r) return r;
  // A failed open has returned by now, so a damaged message does not use up the nonce that the
  // genuine one needs.
  ++nonce_;
  return {};
}

Result<Bytes> CipherState::encrypt_message(ByteView plaintext) {
  if (plaintext.size() + kTagLen > kMaxMessageLen) return std::unexpected(input_error());
  if (!key_) return std::unexpected(state_error("MissingKeyMaterial"));
  Bytes out;
  out.reserve(plaintext.size() + kTagLen);
  if (auto r = encrypt_with_ad({}, plaintext, out); !r) return std::unexpected(r.error());
  return out;
}

Result<Bytes> CipherState::decrypt_message(ByteView ciphertext) {
  if (!key_) return std::unexpected(state_error("MissingKeyMaterial"));
  // This also keeps the subtraction in the reserve below from wrapping around.
  if (ciphertext.size() < kTagLen) return std::unexpected(decrypt_error());
  Bytes out;
  out.reserve(ciphertext.size() - kTagLen);
  if (auto r = decrypt_with_ad({}, ciphertext, out); !r) return std::unexpected(r.error());
  return out;
}

Result<std::size_t> CipherState::encrypt_message_into(ByteView plaintext,
                                                     std::span<std::uint8_t> out) {
  if (plaintext.size() + kTagLen > kMaxMessageLen) return std::unexpected(input_error());
  if (!key_) return std::unexpected(state_error("MissingKeyMaterial"));
  // The seal gets a bare pointer, so the room for plaintext and tag has to be checked here.
  if (out.size() < plaintext.size() + kTagLen) return std::unexpected(input_error());
  if (nonce_ == kNonceLimit) return std::unexpected(state_error("Exhausted"));
  detail::aead_seal_to(aead_, *key_, nonce_, {}, plaintext, out.data());
  ++nonce_;
  return plaintext.size() + kTagLen;
}

Result<std::size_t> CipherState::decrypt_message_into(ByteView ciphertext,
                                                     std::span<std::uint8_t> out) {
  if (!key_) return std::unexpected(state_error("MissingKeyMaterial"));
  if (ciphertext.size() < kTagLen) return std::unexpected(decrypt_error());
  if (out.size() < ciphertext.size() - kTagLen) return std::unexpected(input_error());
  if (nonce_ == kNonceLimit) return std::unexpected(state_error("Exhausted"));
  if (!detail::aead_open_to(aead_, *key_, nonce_, {}, ciphertext, out.data()))
    return std::unexpected(decrypt_error());
  ++nonce_;
  return ciphertext.size() - kTagLen;
}

}  // namespace parlaneo::noise
