// Byte-exact JSON text for wire formats and a strict, flat reader for the small JSON
// objects that peers send (one level of members; nested values are only skipped).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parlaneo::common::wire_json {

// Appends `value` as a JSON string: quotes, backslash before `"` and `\`, \b \t \n \f \r,
// other characters below U+0020 as \u00xx (lowercase), everything else as raw bytes.
void append_string(std::string& out, std::string_view value);
std::string to_json_string(std::string_view value);

struct Null {};
struct Nested {};  // an object or array below the top level
// A number written in fraction or exponent form, out of the 64-bit ranges, or "-0".
struct Float {};

using Value = std::variant<Null, bool, std::int64_t, std::uint64_t, Float, std::string, Nested>;

struct Member {
  std::string key;
  Value value;
};

// The top-level value: an object (members in text order, duplicates kept) or an array.
struct Document {
  bool is_array = false;
  std::vector<Member> members;  // object form
  std::vector<Value> elements;  // array form
};

inline constexpr std::size_t kMaxDepth = 64;

// Exactly one object or array, optionally followed by JSON whitespace. Strings must be
// valid UTF-8. Integers: non-negative ones as uint64, negative ones as int64.
std::expected<Document, std::string> parse(std::string_view text);

// Looks up a member that must appear exactly once with a string / integer value.
// Errors: "missing field `k`", "duplicate field `k`", "invalid type for field `k`".
std::expected<std::string, std::string> take_string(const Document& doc, std::string_view key);
std::expected<std::uint64_t, std::string> take_u64(const Document& doc, std::string_view key);
std::expected<std::int64_t, std::string> take_i64(const Document& doc, std::string_view key);

}  // namespace parlaneo::common::wire_json
