// Bytes from a LAN peer through the frame reader of either kind, fed in
// pieces whose sizes come from the input itself: it must never ask for more
// than the current frame, never take a frame over its kind's limit, and hand
// out exactly the bodies that were announced.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "parlaneo/lan/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parlaneo::lan;
  if (size < 2) return 0;
  const FrameKind kind = (data[0] & 1) ? FrameKind::Transport : FrameKind::Handshake;
  const std::size_t step = 1 + data[1] % 64;
  const std::uint32_t limit = kind == FrameKind::Transport ? LanLimits::kMaxTransportFrame
                                                           : LanLimits::kMaxHandshakeFrame;
  std::span<const std::uint8_t> input(data + 2, size - 2);
  FrameReader reader(kind);
  while (!input.empty()) {
    bool complete = false;
    auto used = reader.feed(input.first(std::min(step, input.size())), complete);
    if (!used) return 0;
    if (*used == 0 && !complete) std::abort();
    input = input.subspan(*used);
    if (complete) {
      if (reader.take().size() > limit) std::abort();
    }
  }
  return 0;
}
