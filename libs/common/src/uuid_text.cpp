/*
 * Reads UUIDs in four written forms and writes the lowercase hyphenated one. The length alone
 * selects the form; braces or the URN prefix are checked and cut off before the digits are read.
 */
#include "parlaneo/common/uuid_text.h"

#include <algorithm>
#include <cctype>

namespace parlaneo::common {

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does no bounds checks: the text must have 32 characters, or 36 when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid id{};
  std::size_t pos = 0;
  for (std::size_t byte = 0; byte < 16; ++byte) {
    // Hyphens stand before these bytes, at text positions 8, 13, 18 and 23.
    if (hyphenated && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = nibble(text[pos]);
    const int lo = nibble(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.data[byte] = static_cast<std::uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  return id;
}

// Ranges of different length compare unequal.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    // The 36 characters of the hyphenated form plus two braces.
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    // Nine characters of prefix, in either case, plus the 36 of the hyphenated form.
    case 45:
      if (!iequals(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return parse_digits(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

std::string uuid_to_text(const Uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // 32 digits and four hyphens.
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[id.data[i] >> 4]);
    out.push_back(kDigits[id.data[i] & 15]);
  }
  return out;
}

}  // namespace parlaneo::common
