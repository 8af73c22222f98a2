/*
 * Checks, trims and lower-cases text held as UTF-8 bytes. Checking and trimming share one strict
 * decoder that moves the index forward only on success, so on a failure the caller decides how to
 * go on.
 */
#include "text_util.h"

#include <cstdint>
#include <optional>

namespace parlaneo::desktop {

namespace {

// Decodes one code point at `i`; nothing when the bytes there are not UTF-8.
std::optional<char32_t> decode(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + len > s.size()) return std::nullopt;
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point for each length, indexed by `len`. The bytes C0 80 decode to 0, below
  // 0x80, and are refused as overlong; surrogates and values past 0x10FFFF are refused too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!decode(text, i)) return false;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-space code point
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    auto cp = decode(text, i);
    if (!cp) {  // not UTF-8: keep the byte as content
      i = at + 1;
      if (!seen) begin = at, seen = true;
      end = i;
      continue;
    }
    if (!is_unicode_space(*cp)) {
      if (!seen) begin = at, seen = true;
      // Only content moves the end, so inner spaces stay: " a b " gives begin 1 and end 4, hence
      // "a b".
      end = i;
    }
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    // Bytes outside A to Z, including those of multi-byte characters, stay unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace parlaneo::desktop
