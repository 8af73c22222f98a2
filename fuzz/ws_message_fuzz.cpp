// A WebSocket text message from the server through the notification decoder.
#include <cstdint>
#include <string_view>

#include "notify/ws_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parlaneo::desktop::decode_server_msg(text);
  return 0;
}
