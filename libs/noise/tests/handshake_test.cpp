/*
 * Runs both sides of the handshake against each other in memory, passing each written message
 * straight to the other side's reader. The tests cover message lengths, agreement of keys and
 * hash, turn order, refused configurations, damaged or oversized messages, and one static key
 * shared by two threads. Static keys come from fixed seeds, while ephemeral keys stay random, so
 * checks compare the two sides or look at lengths and errors, not at fixed message bytes.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "parlaneo/noise/handshake_state.h"
#include "primitives.h"
#include "test_util.h"

namespace parlaneo::noise {
namespace {

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on up to 218; different seeds
// give different keys.
Key fixed_key(std::uint8_t seed) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

StaticKey static_key(std::uint8_t seed) { return StaticKey::from_private(fixed_key(seed)).value(); }

struct Pair {
  HandshakeState initiator;
  HandshakeState responder;
};

Pair make_pair() {
  auto i = HandshakeState::create({.role = Role::Initiator, .static_key = static_key(1)});
  auto r = HandshakeState::create({.role = Role::Responder, .static_key = static_key(2)});
  return {std::move(*i), std::move(*r)};
}

// The three messages between the two sides; false at the first failing step.
bool run_handshake(HandshakeState& init, HandshakeState& resp) {
  auto m1 = init.write_message({});
  // The test of m1 comes first, so a failed write is never dereferenced.
  if (!m1 || !resp.read_message(*m1)) return false;
  auto m2 = resp.write_message({});
  if (!m2 || !init.read_message(*m2)) return false;
  auto m3 = init.write_message({});
  return m3 && resp.read_message(*m3) && init.is_finished() && resp.is_finished();
}

TEST(NoiseHandshake, EmptyPayloadMessagesHaveTheWireLengthsAndKeysMatch) {
  auto [init, resp] = make_pair();
  auto m1 = init.write_message({});
  ASSERT_TRUE(m1);
  // No key exists yet, so the message is the 32-byte ephemeral key and the empty payload adds
  // nothing.
  EXPECT_EQ(m1->size(), 32u);
  ASSERT_TRUE(resp.read_message(*m1));
  auto m2 = resp.write_message({});
  ASSERT_TRUE(m2);
  // Ephemeral key 32, encrypted static key 32 + 16, tag of the empty payload 16: 96 in all.
  EXPECT_EQ(m2->size(), 96u);
  ASSERT_TRUE(init.read_message(*m2));
  auto m3 = init.write_message({});
  ASSERT_TRUE(m3);
  // Encrypted static key 48 plus payload tag 16; the initiator sends no second ephemeral key.
  EXPECT_EQ(m3->size(), 64u);
  ASSERT_TRUE(resp.read_message(*m3));

  EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
  // Each side learned the other's static key from the handshake alone; the expected value is
  // derived afresh from the seed.
  EXPECT_EQ(*init.remote_static(), *detail::x25519_public(fixed_key(2)));
  EXPECT_EQ(*resp.remote_static(), *detail::x25519_public(fixed_key(1)));

  auto ti = std::move(init).into_transport();
  auto tr = std::move(resp).into_transport();
  ASSERT_TRUE(ti && tr);
  const std::vector<std::uint8_t> hello{'h', 'i'};
  auto c = ti->write_message(hello);
  ASSERT_TRUE(c);
  EXPECT_EQ(tr->read_message(*c).value(), hello);
  auto back = tr->write_message(hello);
  EXPECT_EQ(ti->read_message(*back).value(), hello);
  // Each direction uses its own key: a message cannot be read back by its sender.
  auto own = ti->write_message(hello);
  EXPECT_EQ(ti->read_message(*own).error().text(), "decrypt error");
}

TEST(NoiseHandshake, FreshEphemeralKeysDifferPerHandshake) {
  auto a = make_pair();
  auto b = make_pair();
  // With an empty payload the first message is just the ephemeral public key, so unequal messages
  // mean unequal keys.
  EXPECT_NE(a.initiator.write_message({}).value(), b.initiator.write_message({}).value());
}

TEST(NoiseHandshake, OnlyTheOneProtocolNameIsAccepted) {
  // The static key is missing as well, but the name is checked first, so the error is of the
  // pattern kind.
  auto hs = HandshakeState::create({.protocol_name = "Noise_XX_25519_AESGCM_SHA256"});
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error().kind, ErrorKind::Pattern);
  EXPECT_TRUE(hs.error().text().starts_with("pattern error: "));
}

TEST(NoiseStaticKey, OnlyAThirtyTwoByteKeyIsAccepted) {
  const std::vector<std::uint8_t> raw(33, 0x5a);
  for (std::size_t len : {0u, 1u, 31u, 33u}) {
    // One 33-byte buffer supplies the lengths below and above 32; the zero length checks that an
    // empty view is refused too.
    auto key = StaticKey::from_private(ByteView(raw).first(len));
    ASSERT_FALSE(key) << len;
    EXPECT_EQ(key.error().kind, ErrorKind::Initialization) << len;
  }
  // RFC 7748 section 6.1: Alice's private key and public key.
  auto key = StaticKey::from_private(
      testing::from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(key);
  EXPECT_EQ(testing::to_hex(key->public_key()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(NoiseHandshake, AHandshakeWithoutStaticKeyIsRefused) {
  auto hs = HandshakeState::create({.role = Role::Responder});
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error().kind, ErrorKind::Prerequisite);
}

// One prepared key serves the handshakes of many connections at once: each
// handshake still learns its own peer's key and the peer learns the shared one.
TEST(NoiseHandshake, OneStaticKeyServesHandshakesOnTwoThreadsAtOnce) {
  std::optional<StaticKey> shared = static_key(40);
  constexpr int kRounds = 100;
  struct Side {
    std::uint8_t peer_seed;
    int agreed = 0;
  };
  Side sides[2] = {{41}, {42}};
  // Both threads wait here until the other is ready, so that their rounds overlap instead of
  // running one after the other.
  std::latch start(2);
  auto run = [&start](StaticKey responder_key, Side& side) {
    // Made before the wait, so deriving the peer key does not delay the start of the rounds.
    const StaticKey peer_key = static_key(side.peer_seed);
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
      auto init = HandshakeState::create({.role = Role::Initiator, .static_key = peer_key});
      auto resp = HandshakeState::create({.role = Role::Responder, .static_key = responder_key});
      // A failure just ends the thread's work; the count then stays below kRounds and the main
      // thread reports it after the join.
      if (!init || !resp || !run_handshake(*init, *resp)) return;
      if (init->remote_static() != responder_key.public_key() ||
          resp->remote_static() != peer_key.public_key() ||
          init->handshake_hash() != resp->handshake_hash())
        return;
      ++side.agreed;
    }
  };
  // The thread's constructor copies the key before it returns, so the reset below cannot race with
  // the new thread. Each Side is passed by reference but touched by one thread only, and read here
  // after both joins.
  std::thread a(run, *shared, std::ref(sides[0]));
  std::thread b(run, *shared, std::ref(sides[1]));
  shared.reset();  // the copies keep the key alive
  a.join();
  b.join();
  for (const auto& side : sides) EXPECT_EQ(side.agreed, kRounds) << int(side.peer_seed);
}

TEST(NoiseHandshake, OperationsOutOfTurnAreStateErrors) {
  auto [init, resp] = make_pair();
  // The responder may not write first and the initiator may not read first; the 96 bytes have the
  // length of message 2, so it is the turn that is refused and not the size.
  EXPECT_EQ(resp.write_message({}).error().kind, ErrorKind::State);
  EXPECT_EQ(init.read_message(std::vector<std::uint8_t>(96)).error().kind, ErrorKind::State);
  auto early = std::move(init).into_transport();
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().text().starts_with("state error: "));
}

// Message 2 holds the ephemeral key in bytes 0 to 31, the encrypted static key with its tag in 32
// to 79 and the payload tag in 80 to 95. Flips at 0, 40 and 95 hit one part each. Cut to 60 bytes,
// 28 remain for a 48-byte static key; cut to 90, 10 remain for a 16-byte tag.
TEST(NoiseHandshake, AlteredOrShortMessagesFail) {
  struct Case {
    const char* what;
    std::size_t flip_at;  // index of the byte to flip in message 2, or npos
    std::size_t truncate_to;
    const char* text;
  };
  const Case cases[] = {
      {"flipped ephemeral", 0, 96, "decrypt error"},
      {"flipped static", 40, 96, "decrypt error"},
      {"flipped tag", 95, 96, "decrypt error"},
      {"truncated inside static", std::string::npos, 60, "input error"},
      {"truncated tag", std::string::npos, 90, "input error"},
      {"only ephemeral", std::string::npos, 32, "input error"},
      {"empty", std::string::npos, 0, "input error"},
  };
  for (const auto& c : cases) {
    auto [init, resp] = make_pair();
    ASSERT_TRUE(resp.read_message(init.write_message({}).value()));
    auto m2 = resp.write_message({}).value();
    if (c.flip_at != std::string::npos) m2[c.flip_at] ^= 0x01;
    // A length of 96 is the full message, so the flip cases lose nothing here.
    m2.resize(c.truncate_to);
    auto r = init.read_message(m2);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
}

TEST(NoiseHandshake, LowOrderEphemeralIsADiffieHellmanError) {
  auto [init, resp] = make_pair();
  // Message 1 involves no exchange, so the all-zero key is accepted at this point and fails only
  // when the responder computes ee for its reply.
  ASSERT_TRUE(resp.read_message(std::vector<std::uint8_t>(32, 0)));
  auto m2 = resp.write_message({});
  ASSERT_FALSE(m2);
  EXPECT_EQ(m2.error().text(), "diffie-hellman error");
}

TEST(NoiseHandshake, OversizedMessagesAreInputErrors) {
  auto [init, resp] = make_pair();
  EXPECT_EQ(resp.read_message(std::vector<std::uint8_t>(65536)).error().text(), "input error");
  // The payload of 65504 bytes plus the 32-byte ephemeral key makes 65536, one over the limit.
  EXPECT_EQ(init.write_message(std::vector<std::uint8_t>(65535 - 31)).error().text(),
            "input error");
}

}  // namespace
}  // namespace parlaneo::noise
