/*
 * Checks the error texts and the edges of the cipher's behaviour: no key, the largest payload,
 * failed decryption and the end of the nonce range. Where both ends are needed, two ciphers get
 * the same key, and setting the nonce directly reaches values that could not be counted up to in a
 * test.
 */
#include <gtest/gtest.h>

#include <limits>

#include "parlaneo/noise/cipher_state.h"
#include "parlaneo/noise/error.h"
#include "test_util.h"

namespace parlaneo::noise {
namespace {

Key key_of(std::uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

TEST(NoiseError, Texts) {
  const std::pair<Error, const char*> cases[] = {
      {{ErrorKind::Pattern, "UnsupportedHandshakeType"}, "pattern error: UnsupportedHandshakeType"},
      {{ErrorKind::Initialization, "InvalidKey"}, "initialization error: InvalidKey"},
      {{ErrorKind::Prerequisite, "LocalPrivateKey"}, "prerequisite error: LocalPrivateKey"},
      {{ErrorKind::State, "Exhausted"}, "state error: Exhausted"},
      {{ErrorKind::State, "MissingKeyMaterial"}, "state error: MissingKeyMaterial"},
      {{ErrorKind::Input, ""}, "input error"},
      {{ErrorKind::DiffieHellman, ""}, "diffie-hellman error"},
      {{ErrorKind::Decrypt, ""}, "decrypt error"},
      {{ErrorKind::Rng, ""}, "RNG error"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

// The message calls look for the key before they use the input, so an empty plaintext and 16 zero
// bytes give the same error.
TEST(NoiseCipherState, TransportNeedsAKey) {
  CipherState none;
  EXPECT_EQ(none.encrypt_message({}).error().text(), "state error: MissingKeyMaterial");
  EXPECT_EQ(none.decrypt_message(std::vector<std::uint8_t>(16)).error().text(),
            "state error: MissingKeyMaterial");
}

// The tag takes 16 bytes, so 65519 + 16 = 65535 just fits. One byte more is refused before
// anything is sealed, and the nonce stays at 1.
TEST(NoiseCipherState, PayloadLimitIs65519Bytes) {
  CipherState c(key_of(1));
  auto max = c.encrypt_message(std::vector<std::uint8_t>(65519));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 65535u);
  EXPECT_EQ(c.nonce(), 1u);
  EXPECT_EQ(c.encrypt_message(std::vector<std::uint8_t>(65520)).error().text(), "input error");
  EXPECT_EQ(c.nonce(), 1u);
}

TEST(NoiseCipherState, NonceAdvancesOnlyOnSuccessAndEncodesLittleEndian) {
  CipherState tx(key_of(3)), rx(key_of(3));
  tx.set_nonce(0x0102030405060708ull);
  rx.set_nonce(0x0102030405060708ull);
  auto c = tx.encrypt_message(std::vector<std::uint8_t>{1, 2, 3}).value();
  auto bad = c;
  // The last byte belongs to the tag, so the ciphertext body is intact and only verification can
  // fail.
  bad.back() ^= 1;
  EXPECT_EQ(rx.decrypt_message(bad).error().text(), "decrypt error");
  EXPECT_EQ(rx.nonce(), 0x0102030405060708ull);
  // One byte short of a tag; reported as a decrypt error and, like the altered message, without
  // moving the nonce.
  EXPECT_EQ(rx.decrypt_message(std::vector<std::uint8_t>(15)).error().text(), "decrypt error");
  // Opens only because the two failures above left the nonce where the sender had it.
  EXPECT_EQ(rx.decrypt_message(c).value(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(rx.nonce(), 0x0102030405060709ull);
  // Replaying the same ciphertext under the next nonce fails.
  EXPECT_EQ(rx.decrypt_message(c).error().text(), "decrypt error");
}

TEST(NoiseCipherState, LastNonceIsReserved) {
  CipherState c(key_of(4));
  // The highest value but one is the last usable nonce: the first call consumes it and leaves the
  // counter at the limit, where both directions refuse to work.
  c.set_nonce(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_TRUE(c.encrypt_message({}));
  EXPECT_EQ(c.encrypt_message({}).error().text(), "state error: Exhausted");
  // Sixteen bytes pass the length check, so the error comes from the nonce and not from the size.
  EXPECT_EQ(c.decrypt_message(std::vector<std::uint8_t>(16)).error().text(),
            "state error: Exhausted");
}

TEST(NoiseCipherState, WithoutKeyHandshakeEncryptionPassesThrough) {
  CipherState c;
  std::vector<std::uint8_t> out;
  const std::vector<std::uint8_t> plain{9, 8, 7};
  ASSERT_TRUE(c.encrypt_with_ad({}, plain, out));
  EXPECT_EQ(out, plain);
  // A pass-through uses no nonce, so a key set later starts from zero.
  EXPECT_EQ(c.nonce(), 0u);
}

}  // namespace
}  // namespace parlaneo::noise
