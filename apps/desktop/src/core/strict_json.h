// A strict JSON reader for the records that the client exchanges with its
// server and keeps in its state files.
//
// Two layers:
//  - `parse_json_document` turns a text into a tree that keeps object members
//    in their order, duplicates included, with the byte offsets of every value,
//    integers exact in the 64-bit ranges and strings with their escapes
//    resolved. A text with a syntax fault yields the tree as far as it could be
//    read and the fault, so that a record reader reports the fault it meets
//    first, the way a streaming reader would.
//  - `JsonReader` reads records out of such a tree (or out of an already parsed
//    nlohmann::json value) with error texts in the style of Rust's serde_json:
//    "missing field `email`", "invalid type: null, expected a string",
//    "invalid length 2, expected struct Session with 5 elements",
//    "trailing characters", and, for a text, " at line L column C".
//
// Positions follow serde_json: lines count from 1; the column is a byte count
// within the line. A fault found while looking at a character (a syntax error,
// trailing characters, an extra array element) names that character's 1-based
// column. A fault raised after consuming something names the column of the last
// byte consumed: after a scalar of the wrong type, after the closing quote of a
// string that is no UUID, after the "}" of an object that lacks a field, after
// the "]" of an array that is too short, after a repeated key (and the white
// space behind it). A container of the wrong type is not consumed: the column
// is that of the byte before its bracket. Fields of a record that is embedded
// flat in its parent (the certificate body) are checked after the parent's "}"
// and report that position.
//
// The tree reader is in strict_json_tree.cpp, the record reader in
// strict_json_reader.cpp (the description of the values it finds, in its error
// texts, in strict_json_describe.cpp) and the string writer in
// strict_json_writer.cpp.
//
// Nesting is limited to 127 containers; the 128th opening bracket fails with
// "recursion limit exceeded". Values of unknown keys are read as well and are
// held to the same limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlaneo::desktop {

// Where a reader stopped: 1-based line, byte column within that line.
struct JsonPosition {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const JsonPosition&) const = default;
};

// A reader fault: its description and, for text, the position.
struct JsonError {
  std::string message;
  std::optional<JsonPosition> position;

  // The description followed by " at line L column C" when there is a position.
  std::string text() const;
};

enum class JsonKind : std::uint8_t { null, boolean, number, string, array, object };

// A JSON number as written: an integer that fits u64 (non-negative) or i64
// (negative), else a double. As in serde_json, a number written with a
// fraction or an exponent is always a double, so is "-0", and an integer
// beyond both ranges becomes a double.
struct JsonNumber {
  enum class Form : std::uint8_t { unsigned_integer, signed_integer, floating };
  Form form = Form::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

struct JsonMember;

struct JsonValue {
  JsonKind kind = JsonKind::null;
  // False for a value cut short by a syntax fault. Such a value is the last in
  // its parent; a container that is not complete holds what was read of it.
  // A value whose first byte was not understood is an incomplete null.
  bool complete = false;
  std::size_t begin = 0;  // offset of the first byte
  std::size_t end = 0;    // offset after the last byte (complete values)
  bool boolean = false;
  JsonNumber number;
  std::string string;  // valid UTF-8, escapes resolved
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // in text order, repeated keys kept
};

struct JsonMember {
  std::string key;
  // Offset after the key's closing quote and the white space behind it.
  std::size_t after_key = 0;
  JsonValue value;
};

// The syntax faults; their texts are serde_json's.
enum class JsonSyntax : std::uint8_t {
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  eof_while_parsing_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_some_ident,
  expected_some_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character_while_parsing_string,
  key_must_be_a_string,
  lone_leading_surrogate_in_hex_escape,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit_exceeded,
};
std::string_view json_syntax_text(JsonSyntax code);

struct JsonSyntaxFault {
  JsonSyntax code;
  std::size_t at = 0;  // the position is that of the text before this offset
};

struct JsonLimits {
  // The opening bracket at this depth fails, so 128 lets 127 containers nest
  // (serde_json's recursion limit).
  std::size_t max_depth = 128;
};

// A parsed text. `text` refers to the caller's text, which must outlive it.
struct JsonDocument {
  std::string_view text;
  JsonValue root;
  std::optional<JsonSyntaxFault> fault;  // the first fault, trailing characters included

  JsonPosition position_of(std::size_t at) const;
};

// Parses the whole text: one value with only white space (space, tab, line
// feed, carriage return) around it. Never throws on malformed input.
JsonDocument parse_json_document(std::string_view text, const JsonLimits& limits = {});

// The value of the whole text, or the syntax fault with its position.
std::expected<JsonValue, JsonError> parse_json(std::string_view text,
                                               const JsonLimits& limits = {});

// Whether no container in the text opens at `limits.max_depth` or deeper
// (brackets inside strings do not count). Linear and without allocation; a
// malformed text may pass and is left to its parser to refuse.
bool json_nesting_within(std::string_view text, const JsonLimits& limits = {});

// nlohmann's reader for every text that comes from outside the program (server
// answers, state files, request lines): a discarded value when the text is not
// one well-formed JSON value or nests deeper than the limit, so that no later
// walk over the value can recurse as deep as a hostile text wants.
nlohmann::json parse_outside_json(std::string_view text, const JsonLimits& limits = {});

// Converts an nlohmann value into the tree (no positions, keys in the value's
// own order). Fails only when the value nests deeper than the limit.
std::expected<JsonValue, JsonError> json_value_from(const nlohmann::json& value,
                                                    const JsonLimits& limits = {});

// How a record's field may be left out.
enum class FieldPresence : std::uint8_t {
  required,   // an object without it fails with "missing field"; an array needs it
  optional,   // absent when its key is missing; an array form still needs it
  defaulted,  // absent (its default) when its key is missing or the array ends before it
};

struct FieldSpec {
  std::string_view name;
  FieldPresence presence = FieldPresence::required;
};

// The shape of a record: its name as used in texts ("struct UserInfo"), its
// fields in declaration order, whether an array of the field values is accepted,
// and the fields of an embedded record whose keys stand at the record's own
// level (read after the whole object, in the order their keys occur).
struct RecordShape {
  std::string_view name;
  std::span<const FieldSpec> fields;
  bool array_form = true;
  std::span<const FieldSpec> flattened = {};
};

class JsonReader;

// Reads the value of one field. `field` indexes the record's fields, then
// continues with the flattened fields.
using FieldReader = std::function<std::expected<void, JsonError>(
    const JsonReader&, std::size_t field, const JsonValue&)>;

// Reads typed values out of a tree with serde-style error texts. Made from a
// document (errors carry positions, the document's syntax fault surfaces where
// the reading meets it) or for a converted nlohmann value (no positions).
class JsonReader {
 public:
  // For a value that came from nlohmann::json.
  JsonReader() = default;
  explicit JsonReader(const JsonDocument& document) : document_(&document) {}

  // Scalars. `expected` names what was wanted, as serde does.
  std::expected<std::string, JsonError> string(const JsonValue& value,
                                               std::string_view expected = "a string") const;
  std::expected<bool, JsonError> boolean(const JsonValue& value) const;
  std::expected<std::int64_t, JsonError> i64(const JsonValue& value) const;
  std::expected<std::uint64_t, JsonError> u64(const JsonValue& value) const;

  // Null is absent; anything else is read by `read`.
  template <class F>
  auto optional(const JsonValue& value, F&& read) const
      -> std::expected<std::optional<typename std::invoke_result_t<F, const JsonReader&,
                                                                   const JsonValue&>::value_type>,
                       JsonError> {
    using T = typename std::invoke_result_t<F, const JsonReader&, const JsonValue&>::value_type;
    if (value.complete && value.kind == JsonKind::null) return std::optional<T>{};
    auto inner = read(*this, value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }

  // A JSON array read element by element with `read`.
  template <class F>
  auto sequence(const JsonValue& value, F&& read) const
      -> std::expected<std::vector<typename std::invoke_result_t<F, const JsonReader&,
                                                                 const JsonValue&>::value_type>,
                       JsonError> {
    using T = typename std::invoke_result_t<F, const JsonReader&, const JsonValue&>::value_type;
    if (auto fault = expect_array(value)) return std::unexpected(std::move(*fault));
    std::vector<T> out;
    out.reserve(value.items.size());
    for (const auto& item : value.items) {
      auto element = read(*this, item);
      if (!element) return std::unexpected(std::move(element.error()));
      out.push_back(std::move(*element));
    }
    if (!value.complete) return std::unexpected(syntax_error());
    return out;
  }

  // A record in object form (or array form where the shape allows it). Calls
  // `read` for every field value met; missing, repeated and surplus fields are
  // checked here.
  std::expected<void, JsonError> record(const JsonValue& value, const RecordShape& shape,
                                        const FieldReader& read) const;

  // Error makers with the position rules described above.
  JsonError invalid_type(const JsonValue& found, std::string_view expected) const;
  JsonError invalid_value(const JsonValue& found, std::string_view expected) const;
  // A fault of a value that was read whole: positioned after it.
  JsonError custom_after(const JsonValue& value, std::string message) const;
  // The document's syntax fault.
  JsonError syntax_error() const;

  // When `value` is an incomplete scalar, the syntax fault that cut it short.
  std::optional<JsonError> check_started(const JsonValue& value) const;

 private:
  std::optional<JsonError> expect_array(const JsonValue& value) const;
  JsonError at_offset(std::string message, std::size_t at) const;
  JsonError peek_at(std::string message, std::size_t offset) const;

  const JsonDocument* document_ = nullptr;
  // Set while reading flattened fields: every error is placed here.
  std::optional<std::size_t> fixed_at_;
};

// Reads one record from the whole of a text: the text's syntax faults and the
// record's faults in the order a streaming reader meets them, then trailing
// characters.
template <class F>
auto read_json_text(std::string_view text, F&& read)
    -> std::invoke_result_t<F, const JsonReader&, const JsonValue&> {
  const JsonDocument document = parse_json_document(text);
  const JsonReader reader(document);
  if (auto fault = reader.check_started(document.root)) return std::unexpected(std::move(*fault));
  auto result = read(reader, document.root);
  if (!result) return result;
  if (document.fault) return std::unexpected(reader.syntax_error());
  return result;
}

// Reads one record from an already parsed value; errors carry no position.
template <class F>
auto read_json_value(const nlohmann::json& json, F&& read)
    -> std::invoke_result_t<F, const JsonReader&, const JsonValue&> {
  auto value = json_value_from(json);
  if (!value) return std::unexpected(std::move(value.error()));
  const JsonReader reader;
  return read(reader, *value);
}

// Writes text as a JSON string (with its quotes) the way serde_json does:
// only '"', '\\' and control characters are escaped (\b \f \n \r \t, else
// \u00XX); other characters are written as they are. Bytes that are not
// valid UTF-8 are written as U+FFFD, one per maximal ill-formed subsequence.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool utf8_is_valid(std::string_view text);

}  // namespace parlaneo::desktop
