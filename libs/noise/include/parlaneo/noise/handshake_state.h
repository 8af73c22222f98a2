// The Noise XX handshake (-> e; <- e, ee, s, es; -> s, se) over X25519,
// ChaCha20-Poly1305 and BLAKE2s, and the transport state it splits into.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "parlaneo/noise/static_key.h"
#include "parlaneo/noise/symmetric_state.h"

namespace parlaneo::noise {

namespace detail {
class DhKey;
}  // namespace detail

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_BLAKE2s";

enum class Role : std::uint8_t { Initiator, Responder };

struct HandshakeConfig {
  Role role = Role::Initiator;
  std::string_view protocol_name = kProtocolName;
  ByteView prologue;
  // This side's long-lived key, made ready once and shared between handshakes.
  StaticKey static_key;
  // Fixed ephemeral key; only for reproducing published vectors. Normally a fresh key
  // is drawn from the system random source.
  std::optional<Key> ephemeral_private;
};

// After the handshake: one cipher state per direction and the peer's static key.
class TransportState {
 public:
  TransportState(CipherState send, CipherState receive, std::optional<Key> remote_static,
                 Hash handshake_hash)
      : send_(std::move(send)),
        receive_(std::move(receive)),
        remote_static_(remote_static),
        handshake_hash_(handshake_hash) {}

  Result<Bytes> write_message(ByteView plaintext) { return send_.encrypt_message(plaintext); }
  Result<Bytes> read_message(ByteView ciphertext) { return receive_.decrypt_message(ciphertext); }
  Result<std::size_t> write_message_into(ByteView plaintext, std::span<std::uint8_t> out) {
    return send_.encrypt_message_into(plaintext, out);
  }
  Result<std::size_t> read_message_into(ByteView ciphertext, std::span<std::uint8_t> out) {
    return receive_.decrypt_message_into(ciphertext, out);
  }

  const std::optional<Key>& remote_static() const { return remote_static_; }
  const Hash& handshake_hash() const { return handshake_hash_; }
  CipherState& send_cipher() { return send_; }
  CipherState& receive_cipher() { return receive_; }

 private:
  CipherState send_;
  CipherState receive_;
  std::optional<Key> remote_static_;
  Hash handshake_hash_;
};

class HandshakeState {
 public:
  // Fails with a pattern error for any protocol name other than kProtocolName, and
  // with a prerequisite error without a static key.
  static Result<HandshakeState> create(const HandshakeConfig& config);
  HandshakeState(HandshakeState&&) = default;
  HandshakeState& operator=(HandshakeState&&) = default;

  // Produces the next handshake message carrying `payload`.
  Result<Bytes> write_message(ByteView payload);
  // Consumes the peer's next handshake message and returns its payload.
  Result<Bytes> read_message(ByteView message);

  bool is_finished() const { return step_ >= 3; }
  bool is_my_turn() const;
  const Hash& handshake_hash() const { return symmetric_.handshake_hash(); }
  const std::optional<Key>& remote_static() const { return rs_; }
  const std::optional<Key>& remote_ephemeral() const { return re_; }

  // Split into transport mode; only once the three messages are done.
  Result<TransportState> into_transport() &&;

 private:
  HandshakeState(Role role, std::string_view name);
  Result<void> dh_mix(const std::shared_ptr<const detail::DhKey>& own,
                      const std::optional<Key>& pub);

  Role role_;
  SymmetricState symmetric_;
  StaticKey s_;  // shared with the config's
  // The ephemeral key, made ready for its exchanges once; the private half lives only
  // there (OpenSSL clears it when the key goes). A shared pointer because the key's
  // type is private to the library.
  std::shared_ptr<const detail::DhKey> e_key_;  // none until the ephemeral key is made
  Key e_pub_{};
  std::optional<Key> rs_;
  std::optional<Key> re_;
  int step_ = 0;  // number of messages done
};

}  // namespace parlaneo::noise
