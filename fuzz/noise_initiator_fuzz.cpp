// The initiator's side of the handshake against a hostile responder: the
// second handshake message and the transport messages after it come from the
// input; every step must fail cleanly or go on.
#include "noise_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parlaneo::noise;
  const auto input = fuzz_noise::messages(data, size);
  if (input.empty()) return 0;
  HandshakeConfig config;
  config.role = Role::Initiator;
  config.prologue = fuzz_noise::kPrologue;
  config.static_key = *StaticKey::from_private(
      fuzz_noise::key_of("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1"));
  config.ephemeral_private =
      fuzz_noise::key_of("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a");
  auto hs = HandshakeState::create(config);
  if (!hs) return 0;
  if (!hs->write_message(fuzz_noise::payload(fuzz_noise::kPayload1))) return 0;
  if (!hs->read_message(input[0])) return 0;
  if (!hs->write_message(fuzz_noise::payload(fuzz_noise::kPayload3))) return 0;
  auto transport = std::move(*hs).into_transport();
  if (!transport) return 0;
  for (std::size_t k = 1; k < input.size(); ++k) (void)transport->read_message(input[k]);
  return 0;
}
