/*
 * Turns a connected TCP socket into an encrypted channel whose peer has been identified by its
 * certificate. Both roles exchange three Noise handshake frames, switch to transport keys, then
 * swap certificates inside the new channel and check the one received. A step that fails ends the
 * run with its own LanError, while a handshake that overruns the configured limit ends with the
 * timeout error. The public entry points choose role and step function together and run them on a
 * strand of their own, except the detail variant, which stays on the caller's executor.
 */
#include "parlaneo/lan/handshake.h"

#include <stdexcept>

#include "async_util.h"
#include "handshake_on_strand.h"
#include "parlaneo/common/cert.h"

namespace parlaneo::lan {

namespace {

using Outcome = LanResult<HandshakeOutcome>;

// Reads the identity by reference and copies its key into the state, so the same identity can
// afterwards be moved into the steps, which still need its certificate.
noise::HandshakeState new_handshake(noise::Role role, const DirectIdentity& identity) {
  auto hs = noise::HandshakeState::create({.role = role, .static_key = identity.key});
  // The protocol name is a constant and an identity's key is made with it; refusing
  // either is a fault of the program.
  if (!hs) throw std::logic_error("Noise 参数不合法");
  // `*hs` names an object inside the result, so a plain return would not move it; the explicit
  // move hands the state itself out.
  return std::move(*hs);
}

// Puts the rendering of the whole message that came instead into the error text.
LanError expected_cert(const LanMsg& got) {
  return LanError::protocol("期望证书，得到 " + render_msg(got));
}

// Both roles end here. The caller must already have seen that the message holds a Cert, because
// std::get throws on another alternative. The account is passed as a set optional, so on this path
// verify_peer_cert is always given an account to check against.
LanResult<PeerIdentity> check_received(const LanMsg& msg, const SecureChannel& channel,
                                       const std::string& ca_pub, const Uuid& account) {
  const auto& cert = std::get<Cert>(msg);
  std::optional<std::span<const std::uint8_t>> peer_static;
  // When the channel knows no remote static key the optional stays empty, and that absence is
  // passed on to the certificate check rather than decided here.
  if (channel.remote_static()) peer_static = std::span(*channel.remote_static());
  return verify_peer_cert(cert.cert_json, peer_static, ca_pub, account, common::now_unix_secs());
}

// Mirrors responder_steps move for move: each write here meets a read there. The order is write,
// read, write for the Noise frames, then certificate out, certificate in. Changing the order on
// one side alone leaves both waiting to read, or feeds a message to the wrong stage. Parameters
// are taken by value so that they live in the coroutine frame across the suspensions.
asio::awaitable<Outcome> initiator_steps(tcp::socket stream, noise::HandshakeState hs,
                                         DirectIdentity identity, std::string ca_pub,
                                         Uuid account) {
  auto m1 = hs.write_message({});
  if (!m1) co_return std::unexpected(LanError::crypto(m1.error()));
  if (auto w = co_await write_handshake_frame(stream, *m1); !w) co_return std::unexpected(w.error());

  auto m2 = co_await read_handshake_frame(stream);
  if (!m2) co_return std::unexpected(m2.error());
  // The frame has to pass through the handshake state before the next write_message, since each
  // Noise message builds on those before it.
  if (auto r = hs.read_message(*m2); !r) co_return std::unexpected(LanError::crypto(r.error()));

  auto m3 = hs.write_message({});
  if (!m3) co_return std::unexpected(LanError::crypto(m3.error()));
  if (auto w = co_await write_handshake_frame(stream, *m3); !w) co_return std::unexpected(w.error());

  // Consumes the handshake state, which is not to be used after this. It fits only here, once all
  // three messages have gone through the state.
  auto transport = std::move(hs).into_transport();
  if (!transport) co_return std::unexpected(LanError::crypto(transport.error()));
  // The channel takes over the socket, so `stream` is moved from and later traffic goes through
  // read_msg and write_msg.
  SecureChannel channel(std::move(stream), std::move(*transport));

  const LanMsg own_cert = cert_to_json(identity.cert);
  if (auto w = co_await write_msg(channel, own_cert); !w)
    co_return std::unexpected(w.error());
  auto msg = co_await read_msg(channel);
  if (!msg) co_return std::unexpected(msg.error());
  // Anything but a certificate ends the handshake at this point, even a valid message such as an
  // offer, and check_received relies on it.
  if (!std::holds_alternative<Cert>(*msg)) co_return std::unexpected(expected_cert(*msg));

  // Judged last: the channel is handed to the caller only together with an identity that passed,
  // and a refusal returns the error while the channel goes away with this frame.
  auto peer = check_received(*msg, channel, ca_pub, account);
  if (!peer) co_return std::unexpected(peer.error());
  co_return HandshakeOutcome{std::move(channel), std::move(*peer)};
}

// The answering half: read, write, read for the Noise frames, then certificate in, certificate
// out. It speaks only after the initiator has, in both phases.
asio::awaitable<Outcome> responder_steps(tcp::socket stream, noise::HandshakeState hs,
                                         DirectIdentity identity, std::string ca_pub,
                                         Uuid account) {
  auto m1 = co_await read_handshake_frame(stream);
  if (!m1) co_return std::unexpected(m1.error());
  if (auto r = hs.read_message(*m1); !r) co_return std::unexpected(LanError::crypto(r.error()));

  auto m2 = hs.write_message({});
  if (!m2) co_return std::unexpected(LanError::crypto(m2.error()));
  if (auto w = co_await write_handshake_frame(stream, *m2); !w) co_return std::unexpected(w.error());

  auto m3 = co_await read_handshake_frame(stream);
  if (!m3) co_return std::unexpected(m3.error());
  if (auto r = hs.read_message(*m3); !r) co_return std::unexpected(LanError::crypto(r.error()));

  auto transport = std::move(hs).into_transport();
  if (!transport) co_return std::unexpected(LanError::crypto(transport.error()));
  SecureChannel channel(std::move(stream), std::move(*transport));

  // The initiator sends its certificate straight after its third frame, so reading first here
  // keeps the two sides from waiting on each other.
  auto msg = co_await read_msg(channel);
  if (!msg) co_return std::unexpected(msg.error());
  if (!std::holds_alternative<Cert>(*msg)) co_return std::unexpected(expected_cert(*msg));
  // Our certificate goes out before the peer's is judged.
  const LanMsg own_cert = cert_to_json(identity.cert);
  // The initiator is waiting in read_msg at this moment. Sending even to a peer about to be
  // refused lets it reach its own verdict instead of seeing the connection end.
  if (auto w = co_await write_msg(channel, own_cert); !w)
    co_return std::unexpected(w.error());

  auto peer = check_received(*msg, channel, ca_pub, account);
  if (!peer) co_return std::unexpected(peer.error());
  co_return HandshakeOutcome{std::move(channel), std::move(*peer)};
}

LanError handshake_timed_out() { return LanError::protocol("握手超时"); }

// Two results are nested here. The outer one, from `until`, is empty when the deadline passed and
// becomes the timeout error; the inner one is what the steps returned, success or failure, and is
// passed on unchanged.
asio::awaitable<Outcome> with_deadline(asio::awaitable<Outcome> steps,
                                       detail::Clock::time_point deadline) {
  auto result = co_await detail::until(std::move(steps), deadline);
  if (!result) co_return std::unexpected(handshake_timed_out());
  co_return std::move(*result);
}

using Steps = asio::awaitable<Outcome> (*)(tcp::socket, noise::HandshakeState, DirectIdentity,
                                           std::string, Uuid);

// One side of the handshake under the one deadline, on the caller's executor.
asio::awaitable<Outcome> under_deadline(noise::Role role, Steps steps, tcp::socket stream,
                                        DirectIdentity identity, std::string ca_pub,
                                        Uuid expected_account, LanLimits limits) {
  // This function is not a coroutine, so the deadline is fixed when it is called, not when the
  // result is first awaited. With a limit of 10 s and an await begun 2 s later, 8 s remain. A
  // throw from new_handshake likewise leaves from the call itself.
  const auto deadline = detail::Clock::now() + limits.handshake_timeout;
  // Must come before the next statement, which moves `identity` away.
  auto hs = new_handshake(role, identity);
  return with_deadline(steps(std::move(stream), std::move(hs), std::move(identity),
                             std::move(ca_pub), expected_account),
                       deadline);
}

// The same on a strand of its own, which the handshake's limit also bounds from the
// caller's side.
asio::awaitable<Outcome> run_handshake(noise::Role role, Steps steps, tcp::socket stream,
                                       DirectIdentity identity, std::string ca_pub,
                                       Uuid expected_account, LanLimits limits) {
  // Being a coroutine, this calls under_deadline only once it is awaited, so time spent before
  // that does not count against the limit.
  auto result = co_await detail::on_own_strand(
      under_deadline(role, steps, std::move(stream), std::move(identity), std::move(ca_pub),
                     expected_account, limits),
      limits.handshake_timeout);
  // An empty outer result means the wait on the caller's side ran out; it gives the same error as
  // the inner deadline, so callers see one kind of timeout.
  if (!result) co_return std::unexpected(handshake_timed_out());
  co_return std::move(*result);
}

}  // namespace

// Skips run_handshake and therefore its extra strand and second bound: only the deadline set in
// under_deadline applies.
asio::awaitable<LanResult<HandshakeOutcome>> detail::responder_handshake_on_strand(
    tcp::socket stream, DirectIdentity identity, std::string ca_pub, Uuid expected_account,
    LanLimits limits) {
  return under_deadline(noise::Role::Responder, &responder_steps, std::move(stream),
                        std::move(identity), std::move(ca_pub), expected_account, limits);
}

// The result is a complete Cert message ready for write_msg, with the JSON text as its one field.
LanMsg cert_to_json(const common::DeviceCert& cert) {
  return Cert{common::device_cert_to_json(cert)};
}

// Leaves the judgement to common::check_peer_cert and wraps its error as a LanError of the cert
// kind, which keeps a refused certificate apart from protocol and crypto failures. `now` is a
// parameter, so the outcome does not depend on a clock read in here.
LanResult<PeerIdentity> verify_peer_cert(std::string_view cert_json,
                                         std::optional<std::span<const std::uint8_t>> peer_static,
                                         std::string_view ca_pub_hex,
                                         const std::optional<Uuid>& expected_account,
                                         std::int64_t now) {
  auto peer = common::check_peer_cert(cert_json, peer_static, ca_pub_hex, expected_account, now);
  if (!peer) return std::unexpected(LanError::cert(std::move(peer.error())));
  return std::move(*peer);
}

asio::awaitable<LanResult<HandshakeOutcome>> initiator_handshake(tcp::socket stream,
                                                                 DirectIdentity identity,
                                                                 std::string ca_pub,
                                                                 Uuid expected_account,
                                                                 LanLimits limits) {
  // The role and the step function have to match: the state is created for the role, and the steps
  // decide who writes first.
  return run_handshake(noise::Role::Initiator, &initiator_steps, std::move(stream),
                       std::move(identity), std::move(ca_pub), expected_account, limits);
}

asio::awaitable<LanResult<HandshakeOutcome>> responder_handshake(tcp::socket stream,
                                                                 DirectIdentity identity,
                                                                 std::string ca_pub,
                                                                 Uuid expected_account,
                                                                 LanLimits limits) {
  return run_handshake(noise::Role::Responder, &responder_steps, std::move(stream),
                       std::move(identity), std::move(ca_pub), expected_account, limits);
}

}  // namespace parlaneo::lan
