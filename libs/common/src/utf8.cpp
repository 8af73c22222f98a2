// The UTF-8 decoder and the two conversions of text that is not UTF-8.
#include "parlaneo/common/utf8.h"

namespace parlaneo::common {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The text with U+FFFD in place of what is not well-formed UTF-8: one for
// every such byte, or one for every maximal ill-formed subsequence.
std::string with_replacements(std::string_view text, bool one_per_byte) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_at(text, i, &bad);
    if (length == 0) {
      out += kReplacement;
      i += one_per_byte ? 1 : bad;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace

std::size_t utf8_sequence_at(std::string_view text, std::size_t at, std::size_t* bad) {
  const auto ill_formed = [bad](std::size_t length) -> std::size_t {
    if (bad) *bad = length;
    return 0;
  };
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  // Continuation bytes needed, and the range of the first one: narrower after
  // E0 and F0 (no overlong forms), ED (no UTF-16 surrogates) and F4 (nothing
  // beyond U+10FFFF).
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return ill_formed(1);
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= text.size()) return ill_formed(k);
    const auto c = static_cast<unsigned char>(text[at + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return ill_formed(k);
  }
  return need + 1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_at(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string bytes_as_utf8(std::string_view bytes) { return with_replacements(bytes, true); }

std::string utf8_lossy(std::string_view text) { return with_replacements(text, false); }

}  // namespace parlaneo::common
