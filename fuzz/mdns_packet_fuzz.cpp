// Feeds arbitrary bytes to the packet decoder; whatever decodes must encode and
// decode again.
#include <cstdlib>

#include "dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parlaneo::mdns;
  const Limits limits;
  dns::Message m;
  if (dns::decode({data, size}, limits, m) != dns::DecodeError::ok) return 0;
  const auto bytes = dns::encode(m);
  dns::Message again;
  Limits roomy = limits;
  roomy.max_packet_size = 1 << 20;
  if (dns::decode(bytes, roomy, again) != dns::DecodeError::ok) std::abort();
  return 0;
}
