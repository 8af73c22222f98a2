// The description of values in the record reader's error texts.
#include "core/strict_json_describe.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "parlaneo/common/utf8.h"

namespace parlaneo::desktop {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A double as Rust's ryu crate prints it: the shortest digits that read back,
// plain up to 16 integer digits or 5 leading fraction zeros, else "1.5e300".
std::string format_float(double value) {
  // Negative zero compares equal to zero, so only the sign bit tells them apart.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision argument to_chars gives the shortest digits that read back to the same
  // double, in a form such as 1.2345e+03. The code below takes that apart into digits and exponent
  // and lays them out anew.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars does not accept a leading plus sign, and the exponent would stay 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  // For 1234.5 the digits are 12345 and the exponent is 3, so kk is 4 and k is -1: the point falls
  // inside the digits and the second branch prints 1234.5.
  const int kk = exponent + 1;  // 10^(kk-1) <= value < 10^kk
  const int k = kk - length;
  // The digits end at or before the point, so zeros fill the gap: 1e15 has kk 16 and k 15 and is
  // printed in full with .0 behind it, while 1e16 has kk 17 and becomes 1e16.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Whether Rust's Debug form of a string escapes this character (control and
// invisible format characters; an approximation of Rust's printable table).
bool debug_escapes(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case 0xAD:
    case 0x61C:
    case 0x180E:
    case 0xFEFF:
      return true;
    default:
      break;
  }
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x206F) || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// `string "..."` with the text in Rust's Debug form.
std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    // A length of 0 marks ill-formed bytes; bad then tells how many to skip, and the whole run
    // yields a single U+FFFD.
    const std::size_t len = common::utf8_sequence_at(text, i, &bad);
    if (len == 0) {
      out += kReplacement;
      i += bad;
      continue;
    }
    const std::uint32_t cp = common::utf8_code_point(text, i, len);
    switch (cp) {
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (debug_escapes(cp)) {
          char hex[16];
          const auto r = std::to_chars(hex, hex + sizeof hex, cp, 16);
          out += "\\u{";
          out.append(hex, r.ptr);
          out += '}';
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace

// Scalars are described with their value, containers only by their kind, so an error text does not
// grow with the contents of an array or object. The number's form decides the wording: 5 gives
// integer `5`, but 5.0 gives floating point `5.0`.
std::string describe_json_value(const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::null:
      return "null";
    case JsonKind::boolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonKind::number:
      switch (value.number.form) {
        case JsonNumber::Form::unsigned_integer:
          return "integer `" + std::to_string(value.number.u) + "`";
        case JsonNumber::Form::signed_integer:
          return "integer `" + std::to_string(value.number.i) + "`";
        case JsonNumber::Form::floating:
          return "floating point `" + format_float(value.number.f) + "`";
      }
      break;
    case JsonKind::string:
      return describe_string(value.string);
    case JsonKind::array:
      return "sequence";
    case JsonKind::object:
      return "map";
  }
  // Reached only when kind or form holds none of the listed enumerators.
  return "null";
}

}  // namespace parlaneo::desktop
