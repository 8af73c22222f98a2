// The tree reader of the strict JSON reader: the text parsed into a tree with
// the offsets of every value and the first syntax fault with serde_json's text
// and position; nlohmann values converted into the same tree.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/strict_json.h"
#include "parlaneo/common/escaped_json.h"
#include "parlaneo/common/json_depth.h"
#include "parlaneo/common/utf8.h"

namespace parlaneo::desktop {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The recursive-descent parser. Its faults and their offsets mirror serde_json:
// `error_here` is a fault after consuming (position of the offset reached),
// `peek_error` a fault at the byte looked at (position one further).
class Parser {
 public:
  Parser(std::string_view text, const JsonLimits& limits) : s_(text), limits_(limits) {}

  // The fault may come after a finished root: `1 2` has a complete root and a trailing-characters
  // fault, so callers must test `fault` and not `complete`. After a fault the tree stays as far as
  // it was built, which lets the record reader report errors that come earlier in the text.
  JsonDocument run() {
    JsonDocument doc;
    doc.text = s_;
    if (parse_value(doc.root, 0)) {
      skip_ws();
      if (i_ < s_.size()) peek_error(JsonSyntax::trailing_characters);
    }
    doc.fault = fault_;
    return doc;
  }

 private:
  // Both fault helpers return false so that a caller can return their result directly; every
  // caller then stops, so the first fault is never overwritten.
  bool error_here(JsonSyntax code) {
    fault_ = JsonSyntaxFault{code, i_};
    return false;
  }
  bool peek_error(JsonSyntax code) {
    // At the end of the text there is no byte to look at, so the offset stays at the size: `[1`
    // faults at offset 2, not 3.
    fault_ = JsonSyntaxFault{code, std::min(s_.size(), i_ + 1)};
    return false;
  }

  bool at_end() const { return i_ >= s_.size(); }

  void skip_ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  // `depth`: containers around the value.
  bool parse_value(JsonValue& v, std::size_t depth) {
    skip_ws();
    // Set after the blanks and before anything can fail, so an unfinished value still has a start.
    // `end` and `complete` are set only on success.
    v.begin = i_;
    if (at_end()) return peek_error(JsonSyntax::eof_while_parsing_value);
    bool ok = false;
    switch (s_[i_]) {
      case 'n':
        ++i_;
        ok = parse_ident("ull");
        break;
      case 't':
        ++i_;
        ok = parse_ident("rue");
        if (ok) {
          v.kind = JsonKind::boolean;
          v.boolean = true;
        }
        break;
      case 'f':
        ++i_;
        ok = parse_ident("alse");
        if (ok) v.kind = JsonKind::boolean;
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        ok = parse_number(v);
        break;
      case '"':
        ++i_;
        ok = parse_string(v.string);
        if (ok) v.kind = JsonKind::string;
        break;
      case '[':
        // Refused before the kind is set, so the value does not count as a container and the
        // record reader reports the fault itself. With `max_depth` 3, two nested containers pass
        // and the third is refused.
        if (depth + 1 >= limits_.max_depth) return peek_error(JsonSyntax::recursion_limit_exceeded);
        // Set before the contents are read: an array that breaks off must still be seen as one, so
        // that its finished items can be checked.
        v.kind = JsonKind::array;
        ++i_;
        ok = parse_array(v, depth + 1);
        break;
      case '{':
        if (depth + 1 >= limits_.max_depth) return peek_error(JsonSyntax::recursion_limit_exceeded);
        v.kind = JsonKind::object;
        ++i_;
        ok = parse_object(v, depth + 1);
        break;
      default:
        return peek_error(JsonSyntax::expected_some_value);
    }
    if (!ok) return false;
    v.end = i_;
    v.complete = true;
    return true;
  }

  // The first letter is already consumed. A mismatching byte is consumed too, which puts the fault
  // after it: `trux` faults at offset 4.
  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return error_here(JsonSyntax::eof_while_parsing_value);
      if (s_[i_++] != expected) return error_here(JsonSyntax::expected_some_ident);
    }
    return true;
  }

  // Expects to stand on a digit or a minus sign. The JSON grammar is scanned first and the
  // conversion comes afterwards, since from_chars would also accept forms JSON forbids, such as
  // `01`.
  bool parse_number(JsonValue& v) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (at_end()) return error_here(JsonSyntax::eof_while_parsing_value);
    const char first = s_[i_++];
    if (first == '0') {
      if (!at_end() && is_digit(s_[i_])) return peek_error(JsonSyntax::invalid_number);
    } else if (is_digit(first)) {
      while (!at_end() && is_digit(s_[i_])) ++i_;
    } else {
      return error_here(JsonSyntax::invalid_number);
    }
    const std::size_t int_end = i_;
    bool floating = false;
    if (!at_end() && s_[i_] == '.') {
      ++i_;
      const std::size_t digits_start = i_;
      while (!at_end() && is_digit(s_[i_])) ++i_;
      // At least one digit has to follow the point; `1.` at the end of the text is an end-of-input
      // fault, `1.x` an invalid number.
      if (i_ == digits_start) {
        return peek_error(at_end() ? JsonSyntax::eof_while_parsing_value
                                   : JsonSyntax::invalid_number);
      }
      floating = true;
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end()) return error_here(JsonSyntax::eof_while_parsing_value);
      if (!is_digit(s_[i_++])) return error_here(JsonSyntax::invalid_number);
      while (!at_end() && is_digit(s_[i_])) ++i_;
      floating = true;
    }
    v.kind = JsonKind::number;
    const std::string_view text = s_.substr(start, i_ - start);
    if (!floating) {
      // from_chars takes no minus sign for an unsigned type, so the sign is left out here and put
      // back below. Magnitudes above 18446744073709551615 do not fit and fall through to the
      // double.
      const std::string_view digits =
          s_.substr(negative ? start + 1 : start, int_end - (negative ? start + 1 : start));
      std::uint64_t magnitude = 0;
      const auto [ptr, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc{} && ptr == digits.data() + digits.size()) {
        if (!negative) {
          v.number.form = JsonNumber::Form::unsigned_integer;
          v.number.u = magnitude;
          return true;
        }
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        // `-0` is left to the double path, which keeps the sign as -0.0, so the signed form holds
        // only values below zero. The record reader's u64 relies on that.
        if (magnitude != 0 && magnitude <= kMinMagnitude) {
          v.number.form = JsonNumber::Form::signed_integer;
          // The magnitude 2^63 has no positive int64_t, so negating it would overflow;
          // -9223372036854775808 is taken from the limits instead.
          v.number.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude);
          return true;
        }
      }
    }
    v.number.form = JsonNumber::Form::floating;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars gives the same error for too large and too small. Too large is a fault, too small
    // becomes a zero of the same sign: `-1e-400` reads as -0.0.
    if (ec == std::errc::result_out_of_range) {
      if (overflows(text)) return error_here(JsonSyntax::number_out_of_range);
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(value)) {
      return error_here(JsonSyntax::number_out_of_range);
    }
    v.number.f = value;
    return true;
  }

  // Whether a number that does not fit a double is too large (else too small).
  static bool overflows(std::string_view text) {
    // Estimates the decimal exponent from where the first non-zero digit stands. `1e400` gives 1 +
    // 400 = 401, above zero, so too large; `0.001e-400` gives -2 - 400 = -402, so too small. A
    // rough estimate is enough, because only numbers far outside the double range get here.
    std::size_t k = text[0] == '-' ? 1 : 0;
    std::int64_t integer_digits = 0;  // significant digits before the point
    std::int64_t fraction_zeros = 0;  // zeros after the point before the first non-zero digit
    bool in_fraction = false;
    bool found = false;
    for (; k < text.size() && text[k] != 'e' && text[k] != 'E'; ++k) {
      const char c = text[k];
      if (c == '.') {
        in_fraction = true;
      } else if (!in_fraction) {
        if (c != '0') found = true;
        if (found) ++integer_digits;
      } else if (!found) {
        if (c != '0') {
          found = true;
        } else {
          ++fraction_zeros;
        }
      }
    }
    if (!found) return false;
    std::int64_t exponent = 0;
    if (k < text.size()) {
      ++k;
      bool negative = false;
      if (k < text.size() && (text[k] == '+' || text[k] == '-')) negative = text[k++] == '-';
      for (; k < text.size(); ++k) {
        // The cap keeps a long run of exponent digits from overflowing the integer.
        exponent = std::min<std::int64_t>(exponent * 10 + (text[k] - '0'), 1000000000);
      }
      if (negative) exponent = -exponent;
    }
    const std::int64_t magnitude = integer_digits > 0 ? integer_digits : -fraction_zeros;
    return magnitude + exponent > 0;
  }

  // After the opening quote; consumes the closing quote.
  bool parse_string(std::string& out) {
    // `start` marks the run of plain bytes not yet copied; runs are appended whole at an escape or
    // at the closing quote.
    std::size_t start = i_;
    for (;;) {
      // The cast matters: bytes of multi-byte characters can be negative as `char` and would then
      // pass for control characters.
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' &&
             static_cast<unsigned char>(s_[i_]) >= 0x20) {
        ++i_;
      }
      if (at_end()) return error_here(JsonSyntax::eof_while_parsing_string);
      const char c = s_[i_];
      if (c == '"') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        // Checked once over the decoded string, so invalid bytes are reported behind the closing
        // quote and not where they stand; an unclosed string or a bad escape is reported first.
        if (!utf8_is_valid(out)) return error_here(JsonSyntax::invalid_unicode_code_point);
        return true;
      }
      if (c == '\\') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        if (!parse_escape(out)) return false;
        start = i_;
        continue;
      }
      ++i_;
      return error_here(JsonSyntax::control_character_while_parsing_string);
    }
  }

  bool parse_escape(std::string& out) {
    if (at_end()) return error_here(JsonSyntax::eof_while_parsing_string);
    const char letter = s_[i_++];
    if (const auto c = common::json_short_escape(letter)) {
      out.push_back(*c);
      return true;
    }
    if (letter == 'u') return parse_unicode_escape(out);
    return error_here(JsonSyntax::invalid_escape);
  }

  bool decode_hex_escape(std::uint32_t& out) {
    // With fewer than four bytes left it is end of input, whatever those bytes are, and the fault
    // sits at the end of the text.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return error_here(JsonSyntax::eof_while_parsing_string);
    }
    std::uint32_t value = 0;
    bool ok = true;
    // All four are taken even after a bad one, so the fault lies behind the fourth. `00e9` gives
    // 14 * 16 + 9 = 233.
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_ + k]);
      if (h < 0) ok = false;
      value = value * 16 + static_cast<std::uint32_t>(std::max(h, 0));
    }
    i_ += 4;
    if (!ok) return error_here(JsonSyntax::invalid_escape);
    out = value;
    return true;
  }

  bool parse_unicode_escape(std::string& out) {
    std::uint32_t n1 = 0;
    if (!decode_hex_escape(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF)
      return error_here(JsonSyntax::lone_leading_surrogate_in_hex_escape);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      common::append_utf8(out, n1);
      return true;
    }
    if (at_end()) return error_here(JsonSyntax::eof_while_parsing_string);
    if (s_[i_++] != '\\') return error_here(JsonSyntax::unexpected_end_of_hex_escape);
    if (at_end()) return error_here(JsonSyntax::eof_while_parsing_string);
    if (s_[i_++] != 'u') return error_here(JsonSyntax::unexpected_end_of_hex_escape);
    std::uint32_t n2 = 0;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF)
      return error_here(JsonSyntax::lone_leading_surrogate_in_hex_escape);
    common::append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  bool parse_array(JsonValue& v, std::size_t depth) {
    skip_ws();
    if (at_end()) return peek_error(JsonSyntax::eof_while_parsing_list);
    if (s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      // Appended before parsing, so an item that breaks off stays in the tree as incomplete and
      // the record reader can tell where reading stopped. The reference from back() holds, since
      // deeper calls add only to the item itself.
      v.items.emplace_back();
      if (!parse_value(v.items.back(), depth)) return false;
      skip_ws();
      if (at_end()) return peek_error(JsonSyntax::eof_while_parsing_list);
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return peek_error(JsonSyntax::expected_list_comma_or_end);
      ++i_;
      skip_ws();
      // At the end of the text the loop goes on and parse_value reports the missing value, so
      // `[1,` is not a list fault.
      if (!at_end() && s_[i_] == ']') return peek_error(JsonSyntax::trailing_comma);
    }
  }

  bool parse_object(JsonValue& v, std::size_t depth) {
    skip_ws();
    if (at_end()) return peek_error(JsonSyntax::eof_while_parsing_object);
    if (s_[i_] == '}') {
      ++i_;
      return true;
    }
    if (s_[i_] != '"') return peek_error(JsonSyntax::key_must_be_a_string);
    for (;;) {
      ++i_;  // the key's opening quote
      std::string key;
      if (!parse_string(key)) return false;
      // Added once the key is whole: a broken key leaves no member, while a missing colon or a
      // broken value leaves an incomplete one.
      JsonMember& member = v.members.emplace_back();
      member.key = std::move(key);
      skip_ws();
      // Taken after the blanks behind the key; the record reader places duplicate-field errors
      // here. The value's `begin` is set too, because a missing colon ends the parse before
      // parse_value can set it.
      member.after_key = i_;
      member.value.begin = i_;
      if (at_end()) return peek_error(JsonSyntax::eof_while_parsing_object);
      if (s_[i_] != ':') return peek_error(JsonSyntax::expected_colon);
      ++i_;
      if (!parse_value(member.value, depth)) return false;
      skip_ws();
      if (at_end()) return peek_error(JsonSyntax::eof_while_parsing_object);
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return peek_error(JsonSyntax::expected_object_comma_or_end);
      ++i_;
      skip_ws();
      if (at_end()) return peek_error(JsonSyntax::eof_while_parsing_value);
      if (s_[i_] == '}') return peek_error(JsonSyntax::trailing_comma);
      if (s_[i_] != '"') return peek_error(JsonSyntax::key_must_be_a_string);
    }
  }

  std::string_view s_;
  JsonLimits limits_;
  std::size_t i_ = 0;
  std::optional<JsonSyntaxFault> fault_;
};

// Each value is marked complete, as there is no text to break off; offsets keep their defaults and
// errors have no position. The depth rule is the one in parse_value, so the same nesting passes or
// fails from either source.
std::expected<JsonValue, JsonError> convert(const nlohmann::json& json, std::size_t depth,
                                            const JsonLimits& limits) {
  JsonValue v;
  v.complete = true;
  switch (json.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value, nlohmann's mark for a failed parse, comes out as null, so callers have to
    // test for it before converting if the difference matters.
    case nlohmann::json::value_t::discarded:
      v.kind = JsonKind::null;
      break;
    case nlohmann::json::value_t::boolean:
      v.kind = JsonKind::boolean;
      v.boolean = json.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      v.kind = JsonKind::number;
      v.number.form = JsonNumber::Form::unsigned_integer;
      v.number.u = json.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      v.kind = JsonKind::number;
      const auto n = json.get<std::int64_t>();
      // nlohmann can hold non-negative numbers in its signed type; moving them to the unsigned
      // form keeps the rule that the signed form is negative.
      if (n >= 0) {
        v.number.form = JsonNumber::Form::unsigned_integer;
        v.number.u = static_cast<std::uint64_t>(n);
      } else {
        v.number.form = JsonNumber::Form::signed_integer;
        v.number.i = n;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      v.kind = JsonKind::number;
      v.number.form = JsonNumber::Form::floating;
      v.number.f = json.get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = JsonKind::string;
      v.string = json.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: {
      if (depth + 1 >= limits.max_depth) {
        return std::unexpected(
            JsonError{std::string(json_syntax_text(JsonSyntax::recursion_limit_exceeded)), {}});
      }
      if (json.is_binary()) {
        v.kind = JsonKind::array;
        for (auto byte : json.get_binary()) {
          JsonValue item;
          item.complete = true;
          item.kind = JsonKind::number;
          item.number.u = byte;
          v.items.push_back(std::move(item));
        }
      } else if (json.is_array()) {
        v.kind = JsonKind::array;
        for (const auto& element : json) {
          auto item = convert(element, depth + 1, limits);
          if (!item) return item;
          v.items.push_back(std::move(*item));
        }
      } else {
        v.kind = JsonKind::object;
        // nlohmann keeps object members sorted by key, so record errors for such a tree come in
        // key order and not in the order of a source text.
        for (const auto& [key, element] : json.items()) {
          auto item = convert(element, depth + 1, limits);
          if (!item) return item;
          JsonMember member;
          member.key = key;
          member.value = std::move(*item);
          v.members.push_back(std::move(member));
        }
      }
      break;
    }
  }
  return v;
}

}  // namespace

std::string_view json_syntax_text(JsonSyntax code) {
  switch (code) {
    case JsonSyntax::eof_while_parsing_list:
      return "EOF while parsing a list";
    case JsonSyntax::eof_while_parsing_object:
      return "EOF while parsing an object";
    case JsonSyntax::eof_while_parsing_string:
      return "EOF while parsing a string";
    case JsonSyntax::eof_while_parsing_value:
      return "EOF while parsing a value";
    case JsonSyntax::expected_colon:
      return "expected `:`";
    case JsonSyntax::expected_list_comma_or_end:
      return "expected `,` or `]`";
    case JsonSyntax::expected_object_comma_or_end:
      return "expected `,` or `}`";
    case JsonSyntax::expected_some_ident:
      return "expected ident";
    case JsonSyntax::expected_some_value:
      return "expected value";
    case JsonSyntax::invalid_escape:
      return "invalid escape";
    case JsonSyntax::invalid_number:
      return "invalid number";
    case JsonSyntax::number_out_of_range:
      return "number out of range";
    case JsonSyntax::invalid_unicode_code_point:
      return "invalid unicode code point";
    case JsonSyntax::control_character_while_parsing_string:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonSyntax::key_must_be_a_string:
      return "key must be a string";
    case JsonSyntax::lone_leading_surrogate_in_hex_escape:
      return "lone leading surrogate in hex escape";
    case JsonSyntax::trailing_comma:
      return "trailing comma";
    case JsonSyntax::trailing_characters:
      return "trailing characters";
    case JsonSyntax::unexpected_end_of_hex_escape:
      return "unexpected end of hex escape";
    case JsonSyntax::recursion_limit_exceeded:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

JsonPosition JsonDocument::position_of(std::size_t at) const {
  at = std::min(at, text.size());
  const std::string_view before = text.substr(0, at);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto lines = static_cast<std::size_t>(
      std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  return JsonPosition{1 + lines, at - line_start};
}

JsonDocument parse_json_document(std::string_view text, const JsonLimits& limits) {
  return Parser(text, limits).run();
}

std::expected<JsonValue, JsonError> parse_json(std::string_view text, const JsonLimits& limits) {
  JsonDocument doc = parse_json_document(text, limits);
  if (doc.fault) {
    return std::unexpected(
        JsonError{std::string(json_syntax_text(doc.fault->code)), doc.position_of(doc.fault->at)});
  }
  // A member of a local is not moved by itself; without std::move the whole tree would be copied.
  return std::move(doc.root);
}

bool json_nesting_within(std::string_view text, const JsonLimits& limits) {
  return common::json_nesting_within(text, limits.max_depth);
}

nlohmann::json parse_outside_json(std::string_view text, const JsonLimits& limits) {
  // The depth is checked on the text before nlohmann builds its tree. Too deep and malformed both
  // give a discarded value, so callers test is_discarded().
  if (!json_nesting_within(text, limits)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::expected<JsonValue, JsonError> json_value_from(const nlohmann::json& value,
                                                    const JsonLimits& limits) {
  return convert(value, 0, limits);
}

}  // namespace parlaneo::desktop
