#include "ascii_json.h"

#include <cstdint>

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
  cp -= 0x10000;
  append_escape(0xD800 + (cp >> 10), out);
  append_escape(0xDC00 + (cp & 0x3FF), out);
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at text[i] (at least two
// bytes) and its code point; 0 when the bytes there are not one.
std::size_t decode(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  const std::size_t left = text.size() - i;
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (left < 2 || !continuation(byte(1))) return 0;
    cp = (lead & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !continuation(byte(1)) || !continuation(byte(2))) return 0;
    cp = (lead & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
    // Overlong forms and UTF-16 surrogates are not characters.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !continuation(byte(1)) || !continuation(byte(2)) || !continuation(byte(3))) {
      return 0;
    }
    cp = (lead & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 |
         (byte(3) & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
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
    std::uint32_t cp = 0;
    if (const std::size_t length = decode(text, i, cp)) {
      append_code_point(cp, out);
      i += length;
    } else {
      append_escape(0xDC00u + static_cast<unsigned char>(text[i]), out);
      ++i;
    }
  }
}

}  // namespace parlaneo::shell
