// Reproduces the published cacophony vector for Noise_XX_25519_ChaChaPoly_BLAKE2s byte
// for byte: handshake messages, handshake hash and transport messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "parlaneo/noise/handshake_state.h"
#include "primitives.h"
#include "test_util.h"

namespace parlaneo::noise {
namespace {

using testing::from_hex;
using testing::key_from_hex;
using testing::to_hex;

// The published test vector of the pattern, kept beside this test.
std::filesystem::path vector_file() {
  const char* root = std::getenv("PARLANEO_TEST_DATA");
  // With the variable unset the path stays empty, so the open in load_vectors fails and the test
  // reports missing vectors.
  if (root == nullptr) return {};
  return std::filesystem::path(root) / "libs" / "noise" / "tests" / "data" /
         "noise-xx-25519-chachapoly-blake2s.json";
}

nlohmann::json load_vectors() {
  std::ifstream in(vector_file());
  // A default json value is null, not an array, so an unreadable file ends at the caller's
  // is_array check instead of as a parse exception.
  if (!in) return {};
  return nlohmann::json::parse(in);
}

TEST(NoiseVectors, ReproducesEveryMessageAndTheHandshakeHash) {
  const auto vectors = load_vectors();
  ASSERT_TRUE(vectors.is_array()) << "test vectors not found at " << vector_file();
  // An empty array would skip the loop and pass without checking anything.
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    ASSERT_EQ(v.at("protocol_name").get<std::string>(), kProtocolName);
    const auto init_prologue = from_hex(v.at("init_prologue").get<std::string>());
    const auto resp_prologue = from_hex(v.at("resp_prologue").get<std::string>());
    auto key = [&](const char* name) { return key_from_hex(v.at(name).get<std::string>()); };
    // The ephemeral keys come from the vector as well: with random ones the ciphertexts would
    // differ on every run and could not be compared.
    auto initiator = HandshakeState::create(
        {.role = Role::Initiator,
         .prologue = init_prologue,
         .static_key = StaticKey::from_private(key("init_static")).value(),
         .ephemeral_private = key("init_ephemeral")});
    auto responder = HandshakeState::create(
        {.role = Role::Responder,
         .prologue = resp_prologue,
         .static_key = StaticKey::from_private(key("resp_static")).value(),
         .ephemeral_private = key("resp_ephemeral")});
    ASSERT_TRUE(initiator && responder);

    const auto& messages = v.at("messages");
    ASSERT_GE(messages.size(), 3u);
    // Declared outside the loop because the transport loop carries on from the same index, at 3.
    std::size_t i = 0;
    for (; i < 3; ++i) {
      const auto payload = from_hex(messages[i].at("payload").get<std::string>());
      // The sides take turns: the initiator writes messages 0 and 2, the responder message 1.
      auto& writer = (i % 2 == 0) ? *initiator : *responder;
      auto& reader = (i % 2 == 0) ? *responder : *initiator;
      auto message = writer.write_message(payload);
      ASSERT_TRUE(message) << message.error().text();
      EXPECT_EQ(to_hex(*message), messages[i].at("ciphertext").get<std::string>())
          << "handshake message " << i;
      // Reading also advances the reader's handshake, which it needs before it can write the next
      // message.
      auto received = reader.read_message(*message);
      ASSERT_TRUE(received) << received.error().text();
      EXPECT_EQ(*received, payload);
    }
    ASSERT_TRUE(initiator->is_finished() && responder->is_finished());
    // Both sides are checked against the vector, and before into_transport, which consumes the
    // handshake states.
    EXPECT_EQ(to_hex(initiator->handshake_hash()), v.at("handshake_hash").get<std::string>());
    EXPECT_EQ(to_hex(responder->handshake_hash()), v.at("handshake_hash").get<std::string>());

    auto init_transport = std::move(*initiator).into_transport();
    auto resp_transport = std::move(*responder).into_transport();
    ASSERT_TRUE(init_transport && resp_transport);
    // The initiator was never given the responder's static key; it learned it from the handshake.
    // The expected value is derived from the vector's private key.
    EXPECT_EQ(to_hex(*init_transport->remote_static()),
              to_hex(*detail::x25519_public(key_from_hex(v.at("resp_static").get<std::string>()))));
    for (; i < messages.size(); ++i) {
      const auto payload = from_hex(messages[i].at("payload").get<std::string>());
      // The turns continue by parity, so the first transport message, index 3, comes from the
      // responder.
      auto& writer = (i % 2 == 0) ? *init_transport : *resp_transport;
      auto& reader = (i % 2 == 0) ? *resp_transport : *init_transport;
      auto message = writer.write_message(payload);
      ASSERT_TRUE(message);
      EXPECT_EQ(to_hex(*message), messages[i].at("ciphertext").get<std::string>())
          << "transport message " << i;
      // Each message is read before the next is written, which keeps the two sides' nonce counters
      // in step.
      auto received = reader.read_message(*message);
      ASSERT_TRUE(received);
      EXPECT_EQ(*received, payload);
    }
  }
}

}  // namespace
}  // namespace parlaneo::noise
