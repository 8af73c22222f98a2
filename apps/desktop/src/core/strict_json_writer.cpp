// The string writer of the records: JSON strings as serde_json writes them.
#include "core/strict_json.h"
#include "parlaneo/common/utf8.h"
#include "parlaneo/common/wire_json.h"

namespace parlaneo::desktop {

void append_json_string(std::string& out, std::string_view text) {
  // Bytes that are not UTF-8 are written as U+FFFD; the escaping is the one
  // the LAN protocol writes too.
  if (utf8_is_valid(text)) {
    common::wire_json::append_string(out, text);
  } else {
    common::wire_json::append_string(out, common::utf8_lossy(text));
  }
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

bool utf8_is_valid(std::string_view text) { return common::is_utf8(text); }

}  // namespace parlaneo::desktop
