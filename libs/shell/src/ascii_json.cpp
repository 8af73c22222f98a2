/*
 * Walks the text once, copying ASCII as it stands and writing the rest as escapes. Quotes,
 * backslashes and control characters are not escaped here, so the input must already be JSON text.
 */
#include "ascii_json.h"

#include <cstdint>

#include "parlaneo/common/utf8.h"

namespace parlaneo::shell {

namespace {

void append_escape(std::uint32_t unit, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                          kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out.append(escape, 6);
}

void append_code_point(std::uint32_t cp, std::string& out) {
  if (cp < 0x10000) {
    append_escape(cp, out);
    return;
  }
  // U+1F600 leaves 0xF600 here: the upper ten bits give 0xD83D, the lower ten 0xDE00.
  cp -= 0x10000;
  append_escape(0xD800 + (cp >> 10), out);
  append_escape(0xDC00 + (cp & 0x3FF), out);
}

}  // namespace

void append_ascii_json(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, nearly all of a listing, are copied whole.
    std::size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    if (const std::size_t length = common::utf8_sequence_at(text, i)) {
      append_code_point(common::utf8_code_point(text, i, length), out);
      i += length;
    } else {
      append_escape(0xDC00u + static_cast<unsigned char>(text[i]), out);
      ++i;
    }
  }
}

}  // namespace parlaneo::shell
