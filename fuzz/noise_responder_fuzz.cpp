// The responder's side of the handshake against a hostile initiator: the
// first and third handshake messages and the transport messages after them
// come from the input; every step must fail cleanly or go on.
#include "noise_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parlaneo::noise;
  const auto input = fuzz_noise::messages(data, size);
  if (input.empty()) return 0;
  HandshakeConfig config;
  config.role = Role::Responder;
  config.prologue = fuzz_noise::kPrologue;
  config.static_key = *StaticKey::from_private(
      fuzz_noise::key_of("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893"));
  config.ephemeral_private =
      fuzz_noise::key_of("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b");
  auto hs = HandshakeState::create(config);
  if (!hs) return 0;
  if (!hs->read_message(input[0])) return 0;
  if (!hs->write_message(fuzz_noise::payload(fuzz_noise::kPayload2))) return 0;
  if (input.size() < 2 || !hs->read_message(input[1])) return 0;
  auto transport = std::move(*hs).into_transport();
  if (!transport) return 0;
  for (std::size_t k = 2; k < input.size(); ++k) (void)transport->read_message(input[k]);
  return 0;
}
