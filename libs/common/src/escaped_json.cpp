/*
 * Converts between nlohmann-json values and JSON text whose strings may hold bytes that are not
 * UTF-8. Such a byte is written as the lone surrogate 0xDC00 plus the byte. On reading, the
 * nesting is checked first, then these escapes are rewritten into pairs the parser accepts, and
 * the parsed value is walked to turn the pairs back into bytes. Text without such escapes or an
 * escaped NUL goes straight to the parser.
 */
#include "parlaneo/common/escaped_json.h"

#include <cstdint>

namespace parlaneo::common {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_unit_escape(std::string& out, unsigned unit) {
  const char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                          kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out.append(escape, 6);
}

// ---- writing ----

template <class Json>
void write_value(std::string& out, const Json& value) {
  // Strings and keys at every level go through append_escaped_json_string, because dump() throws
  // on text that is not UTF-8. Each nesting level is one more recursion.
  switch (value.type()) {
    case nlohmann::detail::value_t::string:
      append_escaped_json_string(out, value.template get_ref<const std::string&>());
      return;
    case nlohmann::detail::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::detail::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Members come in the container's order: sorted by key for json, as inserted for
      // ordered_json.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_escaped_json_string(out, it.key());
        out.push_back(':');
        write_value(out, it.value());
      }
      out.push_back('}');
      return;
    }
    default:
      // Null, booleans and numbers hold no text: nlohmann-json's own form.
      out += value.dump();
      return;
  }
}

// ---- reading ----

// nlohmann-json refuses lone surrogates. The text is handed to it with each
// byte escape written as the pair of escapes \u0000 \u00XX instead, and each
// \u0000 of its own doubled, so that a NUL in a string it reads always starts
// a pair: NUL NUL is a NUL, NUL and U+0080-U+00FF is that byte. False when
// the text holds neither escape, and is read as it is.
bool mark_byte_escapes(std::string_view text, std::string& out) {
  bool marked = false;
  bool in_string = false;
  // Input before `copied` is already in `out`; an unchanged stretch is appended in one go when the
  // next rewritten escape or the end is reached.
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const long unit = hex_escape_at(text, i);
    if (unit < 0) {
      // Both bytes are skipped, so that an escaped quote does not end the string and the second of
      // two backslashes does not start an escape.
      i += 2;  // any other escape; a malformed one is left to the reader
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = hex_escape_at(text, i + 6);
      i += low >= 0xDC00 && low <= 0xDFFF ? 12 : 6;  // a pair is a character
      continue;
    }
    if (unit == 0 || (unit >= 0xDC80 && unit <= 0xDCFF)) {
      out.append(text.substr(copied, i - copied));
      out += "\\u0000";
      append_unit_escape(out, unit == 0 ? 0 : static_cast<unsigned>(unit & 0xFF));
      copied = i + 6;
      marked = true;
    }
    i += 6;
  }
  // Without a mark `out` stays empty, so the caller has to parse the original text.
  if (marked) out.append(text.substr(copied));
  return marked;
}

// Turns the NUL pairs of a decoded string back into single bytes; it must run exactly once, as a
// second pass would take restored NULs for marks.
std::string unmark(const std::string& s) {
  if (s.find('\0') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\0') {
      out.push_back(s[i]);
      continue;
    }
    // Always followed by NUL (two bytes) or by U+0080-U+00FF (three bytes:
    // C2 80-BF, C3 80-BF): nothing else made a NUL.
    const auto lead = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0u;
    if (lead == 0 || i + 2 >= s.size()) {
      out.push_back('\0');
      i += 1;
    } else {
      const auto tail = static_cast<unsigned char>(s[i + 2]);
      // Joins the two UTF-8 bytes into the one they encode: C3 BF gives (3 << 6) | 3F = FF, and C2
      // 80 gives 80.
      out.push_back(static_cast<char>(((lead & 0x03u) << 6) | (tail & 0x3Fu)));
      i += 2;
    }
  }
  return out;
}

void unmark_value(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    text = unmark(text);
  } else if (value.is_array()) {
    for (auto& item : value) unmark_value(item);
  } else if (value.is_object()) {
    // Keys cannot be changed in place, so the object is built anew. If two keys become equal once
    // unmarked, the later one in iteration order stays.
    nlohmann::json object = nlohmann::json::object();
    for (auto& [key, item] : value.items()) {
      unmark_value(item);
      object[unmark(key)] = std::move(item);
    }
    value = std::move(object);
  }
}

}  // namespace

void append_escaped_json_string(std::string& out, std::string_view bytes) {
  out.push_back('"');
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_at(bytes, i);
      if (length == 0) {
        append_unit_escape(out, 0xDC00u + c);
        ++i;
      } else {
        out.append(bytes.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          append_unit_escape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string escaped_json_text(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string escaped_json_text(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// Bad syntax and failed nesting checks both give a discarded value, not an exception; callers must
// test is_discarded().
nlohmann::json parse_escaped_json(std::string_view text, std::size_t max_depth) {
  // This comes before parsing because unmark_value recurses once per level.
  if (!json_nesting_within(text, max_depth)) return nlohmann::json::value_t::discarded;
  std::string marked;
  if (!mark_byte_escapes(text, marked)) return nlohmann::json::parse(text, nullptr, false);
  nlohmann::json value = nlohmann::json::parse(marked, nullptr, false);
  if (!value.is_discarded()) unmark_value(value);
  return value;
}

// Takes the letter after the backslash. `u` gives nullopt, since its four digits are read by
// hex_escape_at.
std::optional<char> json_short_escape(char letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return letter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return std::nullopt;
  }
}

long hex_escape_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const char c = text[k];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

}  // namespace parlaneo::common
