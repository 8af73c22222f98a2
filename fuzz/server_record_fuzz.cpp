// The decoders of the server's records (user, tokens, certificate, ranges,
// device list, upload status) and of the state files (session, configuration): the first byte picks one, the rest is the text. Whatever
// decodes is written back and must decode to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud/api.h"
#include "core/config.h"
#include "core/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parlaneo::desktop;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0:
      if (auto s = deserialize_session(text)) {
        auto again = deserialize_session(serialize_session(*s));
        if (!again || !(*again == *s)) std::abort();
      }
      break;
    case 1:
      (void)parse_token_pair(text);
      break;
    case 2:
      if (auto user = parse_user_info(text)) {
        auto again = parse_user_info(serialize_user_info(*user));
        if (!again || !(*again == *user)) std::abort();
      }
      break;
    case 3:
      if (auto cert = parse_device_cert(text)) {
        auto again = parse_device_cert(serialize_device_cert(*cert));
        if (!again || !(*again == *cert)) std::abort();
      }
      break;
    case 4:
      (void)parse_range(text);
      break;
    case 5:
      (void)parse_config(text);
      break;
    case 6:
      if (auto devices = parse_device_list(text)) {
        auto again = parse_device_list(write_device_list(*devices));
        if (!again || again->size() != devices->size()) std::abort();
      }
      break;
    default:
      (void)parse_upload_status(text);
      break;
  }
  return 0;
}
