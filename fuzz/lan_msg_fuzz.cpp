// A decrypted LAN message from a peer: whatever decodes must encode to a text
// that decodes to the same message, and render without fault.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "parlaneo/lan/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parlaneo::lan;
  auto msg = decode_msg({data, size});
  if (!msg) return 0;
  (void)render_msg(*msg);
  const std::string text = encode_msg(*msg);
  auto again = decode_msg({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!again || *again != *msg) std::abort();
  return 0;
}
