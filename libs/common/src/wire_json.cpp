/*
 * Writes JSON strings and reads the top level of a JSON object or array into a flat Document.
 * parse() lets nlohmann-json's event parser drive FlatHandler, which stores top-level values in
 * order and puts a Nested mark in place of inner objects and arrays. The take functions then look
 * a member up by key and check its type. Syntax and lookup failures come back as messages.
 */
#include "parlaneo/common/wire_json.h"

#include <nlohmann/json.hpp>

namespace parlaneo::common::wire_json {

// Escapes only what JSON requires. Bytes from 0x20 up are copied unchecked, so the result is valid
// JSON text only if `value` is UTF-8.
void append_string(std::string& out, std::string_view value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0a:
        out += "\\n";
        break;
      case 0x0c:
        out += "\\f";
        break;
      case 0x0d:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kDigits[c >> 4]);
          out.push_back(kDigits[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string to_json_string(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  append_string(out, value);
  return out;
}

namespace {

using json = nlohmann::json;

std::string strip_exception_id(std::string message) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!message.empty() && message.front() == '[') {
    if (auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

// Each event returns false to stop the parse. `depth_` counts the open containers, and only what
// stands at depth 1 is kept.
class FlatHandler {
 public:
  Document doc;
  std::string error;

  bool null() { return record(Null{}); }
  bool boolean(bool v) { return record(v); }
  bool number_integer(json::number_integer_t v) {
    // Only negative literals arrive here; "-0" is not an integer for our readers.
    if (v == 0) return record(Float{});
    return record(static_cast<std::int64_t>(v));
  }
  bool number_unsigned(json::number_unsigned_t v) { return record(static_cast<std::uint64_t>(v)); }
  // The number itself is dropped. Integers too large for 64 bits arrive here too and so count as
  // Float.
  bool number_float(json::number_float_t, const json::string_t&) { return record(Float{}); }
  bool string(json::string_t& v) { return record(std::move(v)); }
  bool binary(json::binary_t&) { return record(Nested{}); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() {
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& k) {
    // Keys further down are ignored, as their values are not stored.
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = strip_exception_id(e.what());
    return false;
  }

 private:
  bool open(bool is_array) {
    // The outermost container only sets the kind of document; it is not a value in it.
    if (depth_ == 0) {
      doc.is_array = is_array;
      depth_ = 1;
      return true;
    }
    // Recorded before the depth grows, so the mark lands in the outer container: {"a":{"b":[1]}}
    // gives the single member `a`, marked Nested.
    if (depth_ == 1 && !record(Nested{})) return false;
    if (++depth_ > kMaxDepth) {
      error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    return true;
  }

  bool record(Value v) {
    // A document that is a bare string, number, boolean or null is refused.
    if (depth_ == 0) {
      error = "expected a JSON object or array";
      return false;
    }
    // Inner values are still checked for syntax by the parser, but leave no trace.
    if (depth_ > 1) return true;
    if (doc.is_array) {
      doc.elements.push_back(std::move(v));
    } else {
      doc.members.push_back({std::move(key_), std::move(v)});
      // A moved-from string has no certain content.
      key_.clear();
    }
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;
};

// Goes on after a match to find a second one. Repeats are therefore reported only for keys that
// are asked for. The pointer is good only while `doc` lives and its members stay unchanged.
std::expected<const Value*, std::string> find_once(const Document& doc, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& m : doc.members) {
    if (m.key != key) continue;
    if (found != nullptr) return std::unexpected("duplicate field `" + std::string(key) + "`");
    found = &m.value;
  }
  if (found == nullptr) return std::unexpected("missing field `" + std::string(key) + "`");
  return found;
}

std::string invalid_type(std::string_view key) {
  return "invalid type for field `" + std::string(key) + "`";
}

}  // namespace

std::expected<Document, std::string> parse(std::string_view text) {
  // nlohmann-json would skip the mark silently, so it has to be refused beforehand.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("unexpected byte order mark");
  FlatHandler handler;
  // `true` refuses anything but whitespace after the document, `false` keeps comments an error.
  const bool ok = json::sax_parse(text.begin(), text.end(), &handler,
                                  nlohmann::detail::input_format_t::json, true, false);
  if (!ok) {
    if (handler.error.empty()) handler.error = "invalid JSON";
    return std::unexpected(std::move(handler.error));
  }
  return std::move(handler.doc);
}

std::expected<std::string, std::string> take_string(const Document& doc, std::string_view key) {
  auto v = find_once(doc, key);
  if (!v) return std::unexpected(v.error());
  if (const auto* s = std::get_if<std::string>(*v)) return *s;
  return std::unexpected(invalid_type(key));
}

// Negative numbers and floats are refused as an invalid type; 1.0 is a float even though it is
// whole.
std::expected<std::uint64_t, std::string> take_u64(const Document& doc, std::string_view key) {
  auto v = find_once(doc, key);
  if (!v) return std::unexpected(v.error());
  if (const auto* u = std::get_if<std::uint64_t>(*v)) return *u;
  return std::unexpected(invalid_type(key));
}

std::expected<std::int64_t, std::string> take_i64(const Document& doc, std::string_view key) {
  auto v = find_once(doc, key);
  if (!v) return std::unexpected(v.error());
  if (const auto* i = std::get_if<std::int64_t>(*v)) return *i;
  // The parser delivers non-negative integers as unsigned, so 5 is found here and -5 above. Values
  // beyond INT64_MAX fall through to the type error instead of wrapping.
  if (const auto* u = std::get_if<std::uint64_t>(*v);
      u != nullptr && *u <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(*u);
  return std::unexpected(invalid_type(key));
}

}  // namespace parlaneo::common::wire_json
