// One direction of Noise encryption: ChaCha20-Poly1305 under a 32-byte key with a
// 64-bit counter nonce.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "parlaneo/noise/error.h"

struct evp_cipher_ctx_st;

namespace parlaneo::noise {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kDhLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kMaxMessageLen = 65535;

using Key = std::array<std::uint8_t, kKeyLen>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

namespace detail {

// An OpenSSL ChaCha20-Poly1305 context that keeps its key between messages, so each
// message only sets its nonce. A copy starts without a context of its own.
class AeadContext {
 public:
  AeadContext() = default;
  AeadContext(const AeadContext&) noexcept {}
  AeadContext& operator=(const AeadContext& other) noexcept;
  AeadContext(AeadContext&& other) noexcept;
  AeadContext& operator=(AeadContext&& other) noexcept;
  ~AeadContext();

  // Forgets the key; the next message sets it up again.
  void reset() noexcept;
  // The context ready for one message under `key` and the 12-byte `iv`.
  evp_cipher_ctx_st* start(const Key& key, const std::uint8_t* iv, bool encrypt);

 private:
  enum class Mode { None, Encrypt, Decrypt };
  evp_cipher_ctx_st* ctx_ = nullptr;
  Mode mode_ = Mode::None;
};

}  // namespace detail

class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key& key) { initialize_key(key); }
  ~CipherState();
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;

  // Sets the key (or clears it) and resets the nonce to 0.
  void initialize_key(const std::optional<Key>& key);
  bool has_key() const { return key_.has_value(); }
  std::uint64_t nonce() const { return nonce_; }
  void set_nonce(std::uint64_t n) { nonce_ = n; }

  // Handshake semantics: without a key the plaintext passes through unchanged.
  // With a key, appends ciphertext||tag to `out`; the nonce advances on success.
  Result<void> encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out);
  // Appends the plaintext to `out`; the nonce advances only when the tag verifies.
  Result<void> decrypt_with_ad(ByteView ad, ByteView ciphertext, Bytes& out);

  // Transport semantics: a key is required ("state error: MissingKeyMaterial"),
  // the payload may be at most 65,519 bytes ("input error"), empty associated data.
  Result<Bytes> encrypt_message(ByteView plaintext);
  Result<Bytes> decrypt_message(ByteView ciphertext);
  // The same into caller-provided room: `out` holds at least the plaintext plus
  // the tag (encrypting) or the ciphertext less the tag (decrypting); returns
  // the bytes written.
  Result<std::size_t> encrypt_message_into(ByteView plaintext, std::span<std::uint8_t> out);
  Result<std::size_t> decrypt_message_into(ByteView ciphertext, std::span<std::uint8_t> out);

 private:
  std::optional<Key> key_;
  std::uint64_t nonce_ = 0;
  detail::AeadContext aead_;
};

}  // namespace parlaneo::noise
