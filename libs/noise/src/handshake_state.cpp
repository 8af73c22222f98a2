/*
 * Runs the XX handshake for either side. The step counter and the role decide whose turn it is;
 * the write and read paths then feed the same public keys, exchange results and payloads to the
 * symmetric state in the same order, which is what gives both sides equal keys and an equal hash.
 * Once finished, the state is consumed and split into the two transport ciphers.
 */
#include "parlaneo/noise/handshake_state.h"

#include <algorithm>

#include "primitives.h"

namespace parlaneo::noise {

// Messages of the XX pattern, in order:
//   1 initiator -> responder: e
//   2 responder -> initiator: e, ee, s, es
//   3 initiator -> responder: s, se

namespace {

// `priv` made ready for its exchanges into `key`, its public half into `pub`.
Result<void> make_ready(const Key& priv, std::shared_ptr<const detail::DhKey>& key, Key& pub) {
  auto made = detail::DhKey::from_private(priv);
  if (!made) return std::unexpected(made.error());
  pub = made->public_key();
  key = std::make_shared<const detail::DhKey>(std::move(*made));
  return {};
}

}  // namespace

HandshakeState::HandshakeState(Role role, std::string_view name)
    : role_(role), symmetric_(name) {}

Result<HandshakeState> HandshakeState::create(const HandshakeConfig& config) {
  if (config.protocol_name != kProtocolName)
    return std::unexpected(Error{ErrorKind::Pattern, "UnsupportedHandshakeType"});
  if (!config.static_key)
    return std::unexpected(Error{ErrorKind::Prerequisite, "MissingLocalStaticKey"});
  HandshakeState hs(config.role, config.protocol_name);
  hs.s_ = config.static_key;
  // Without a preset key the ephemeral one is drawn at random when it is first written.
  if (config.ephemeral_private) {
    if (auto r = make_ready(*config.ephemeral_private, hs.e_key_, hs.e_pub_); !r)
      return std::unexpected(r.error());
  }
  // Hashed before any message, so sides with different prologues part here; it shows at the first
  // keyed decryption, that of the static key in message 2.
  hs.symmetric_.mix_hash(config.prologue);
  return hs;
}

bool HandshakeState::is_my_turn() const {
  if (is_finished()) return false;
  // Steps 0 and 2 are the initiator's to write and step 1 the responder's.
  const bool initiator_turn = (step_ % 2) == 0;
  return initiator_turn == (role_ == Role::Initiator);
}

Result<void> HandshakeState::dh_mix(const std::shared_ptr<const detail::DhKey>& own,
                                    const std::optional<Key>& pub) {
  if (!own || !pub) return std::unexpected(Error{ErrorKind::State, "MissingKeyMaterial"});
  auto shared = own->exchange(*pub);
  if (!shared) return std::unexpected(shared.error());
  symmetric_.mix_key(*shared);
  detail::wipe(shared->data(), shared->size());
  return {};
}

Result<Bytes> HandshakeState::write_message(ByteView payload) {
  if (is_finished()) return std::unexpected(state_error("HandshakeFinished"));
  if (!is_my_turn()) return std::unexpected(state_error("NotTurnToWrite"));
  Bytes out;
  auto write_e = [&]() -> Result<void> {
    if (!e_key_) {
      auto fresh = detail::random_key();
      if (!fresh) return std::unexpected(fresh.error());
      auto made = make_ready(*fresh, e_key_, e_pub_);
      // Wiped before the result is looked at, so the raw private bytes are cleared on failure too.
      detail::wipe(fresh->data(), fresh->size());
      if (!made) return made;
    }
    out.insert(out.end(), e_pub_.begin(), e_pub_.end());
    // The ephemeral key travels in the clear, but hashing it ties later ciphertexts to it through
    // their associated data.
    symmetric_.mix_hash(e_pub_);
    return {};
  };
  Result<void> r;
  switch (step_) {
    case 0:  // -> e
      r = write_e();
      break;
    case 1:  // <- e, ee, s, es
      r = write_e();
      // This exchange sets the first cipher key, so it must come before the static key is written,
      // which is then sent encrypted.
      if (r) r = dh_mix(e_key_, re_);
      if (r) r = symmetric_.encrypt_and_hash(s_.public_key(), out);
      // The reader gets the same secret from the opposite halves: its own ephemeral key and the
      // static key just received.
      if (r) r = dh_mix(s_.key_, re_);
      break;
    case 2:  // -> s, se
      r = symmetric_.encrypt_and_hash(s_.public_key(), out);
      if (r) r = dh_mix(s_.key_, re_);
      break;
  }
  // An empty payload still goes through here: once there is a key it adds a 16-byte tag that
  // authenticates the message so far.
  if (r) r = symmetric_.encrypt_and_hash(payload, out);
  if (!r) return std::unexpected(r.error());
  if (out.size() > kMaxMessageLen) return std::unexpected(input_error());
  ++step_;
  return out;
}

Result<Bytes> HandshakeState::read_message(ByteView message) {
  if (is_finished()) return std::unexpected(state_error("HandshakeFinished"));
  if (is_my_turn()) return std::unexpected(state_error("NotTurnToRead"));
  if (message.size() > kMaxMessageLen) return std::unexpected(input_error());
  ByteView rest = message;
  auto read_e = [&]() -> Result<void> {
    if (rest.size() < kDhLen) return std::unexpected(input_error());
    Key re{};
    std::copy_n(rest.begin(), kDhLen, re.begin());
    re_ = re;
    rest = rest.subspan(kDhLen);
    symmetric_.mix_hash(re);
    return {};
  };
  auto read_s = [&]() -> Result<void> {
    // An encrypted static key takes 32 + 16 = 48 bytes, a plain one 32.
    const std::size_t len = kDhLen + (symmetric_.has_key() ? kTagLen : 0);
    if (rest.size() < len) return std::unexpected(input_error());
    Bytes plain;
    if (auto r = symmetric_.decrypt_and_hash(rest.first(len), plain); !r) return r;
    Key rs{};
    std::copy_n(plain.begin(), kDhLen, rs.begin());
    rs_ = rs;
    rest = rest.subspan(len);
    return {};
  };
  Result<void> r;
  switch (step_) {
    case 0:  // -> e
      r = read_e();
      break;
    case 1:  // <- e, ee, s, es
      r = read_e();
      // Has to precede read_s, which decrypts with the key this exchange yields.
      if (r) r = dh_mix(e_key_, re_);
      if (r) r = read_s();
      if (r) r = dh_mix(e_key_, rs_);
      break;
    case 2:  // -> s, se
      r = read_s();
      if (r) r = dh_mix(e_key_, rs_);
      break;
  }
  if (!r) return std::unexpected(r.error());
  // Tells a cut-off message from a forged one: message 2 cut to 90 bytes leaves 90 - 32 - 48 = 10
  // here, an input error and not a decrypt error.
  if (symmetric_.has_key() && rest.size() < kTagLen) return std::unexpected(input_error());
  Bytes payload;
  if (auto d = symmetric_.decrypt_and_hash(rest, payload); !d) return std::unexpected(d.error());
  ++step_;
  return payload;
}

Result<TransportState> HandshakeState::into_transport() && {
  if (!is_finished()) return std::unexpected(state_error("HandshakeNotFinished"));
  // Both sides derive the pair in the same order, so the responder swaps it: the cipher one side
  // writes with is the one the other reads with.
  auto [c1, c2] = symmetric_.split();
  if (role_ == Role::Initiator)
    return TransportState(std::move(c1), std::move(c2), rs_, symmetric_.handshake_hash());
  return TransportState(std::move(c2), std::move(c1), rs_, symmetric_.handshake_hash());
}

}  // namespace parlaneo::noise
