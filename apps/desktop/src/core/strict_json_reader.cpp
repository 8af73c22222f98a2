// The record reader of the strict JSON reader: typed values and records read
// out of a tree, with serde_json's error texts at serde_json's positions.
#include <limits>
#include <span>
#include <utility>

#include "core/strict_json.h"
#include "core/strict_json_describe.h"

namespace parlaneo::desktop {

namespace {

// The two kinds that can be read in part: the opening bracket settles their type, while a literal,
// number or string has to be taken whole first.
bool is_container(const JsonValue& value) {
  return value.kind == JsonKind::array || value.kind == JsonKind::object;
}

const FieldSpec* find_field(std::span<const FieldSpec> fields, std::string_view key,
                            std::size_t& index) {
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].name == key) {
      index = k;
      return &fields[k];
    }
  }
  return nullptr;
}

}  // namespace

std::string JsonError::text() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

// Turns a byte offset into line and column. `fixed_at_`, once set, overrides the offset passed in,
// which is how record moves the errors of flattened fields to the end of the record.
JsonError JsonReader::at_offset(std::string message, std::size_t at) const {
  if (document_ == nullptr) return JsonError{std::move(message), std::nullopt};
  return JsonError{std::move(message), document_->position_of(fixed_at_ ? *fixed_at_ : at)};
}

// For a fault at a byte looked at but not consumed, so one further than its offset; the cap keeps
// an offset at the end of the text inside it.
JsonError JsonReader::peek_at(std::string message, std::size_t offset) const {
  const std::size_t size = document_ != nullptr ? document_->text.size() : 0;
  return at_offset(std::move(message), std::min(size, offset + 1));
}

// The parser stops at its first fault, so an incomplete value was cut short by this one and no
// offset needs passing in.
JsonError JsonReader::syntax_error() const {
  if (document_ == nullptr || !document_->fault) {
    return JsonError{std::string(json_syntax_text(JsonSyntax::eof_while_parsing_value)),
                     std::nullopt};
  }
  return JsonError{std::string(json_syntax_text(document_->fault->code)),
                   document_->position_of(document_->fault->at)};
}

// Call this before looking at the kind: a scalar that broke off may have no kind set yet. An
// unfinished array or object passes, because a wrong type, or a wrong value among its finished
// items, stands earlier in the text than the fault and has to be reported first.
std::optional<JsonError> JsonReader::check_started(const JsonValue& value) const {
  if (value.complete || is_container(value)) return std::nullopt;
  return syntax_error();
}

JsonError JsonReader::invalid_type(const JsonValue& found, std::string_view expected) const {
  std::string message =
      "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
  // Containers are rejected on sight of the bracket, scalars after being read. With a number
  // expected, `{"a":[1]}` gives column 5 and `{"a":"x"}` column 8.
  return at_offset(std::move(message), is_container(found) ? found.begin : found.end);
}

JsonError JsonReader::invalid_value(const JsonValue& found, std::string_view expected) const {
  std::string message =
      "invalid value: " + describe_json_value(found) + ", expected " + std::string(expected);
  return at_offset(std::move(message), found.end);
}

JsonError JsonReader::custom_after(const JsonValue& value, std::string message) const {
  return at_offset(std::move(message), value.end);
}

// A passing array may still be unfinished; after its items the caller has to check `complete` and
// return syntax_error, as record does.
std::optional<JsonError> JsonReader::expect_array(const JsonValue& value) const {
  if (auto fault = check_started(value)) return fault;
  if (value.kind != JsonKind::array) return invalid_type(value, "a sequence");
  return std::nullopt;
}

std::expected<std::string, JsonError> JsonReader::string(const JsonValue& value,
                                                         std::string_view expected) const {
  if (auto fault = check_started(value)) return std::unexpected(std::move(*fault));
  if (value.kind != JsonKind::string) return std::unexpected(invalid_type(value, expected));
  return value.string;
}

std::expected<bool, JsonError> JsonReader::boolean(const JsonValue& value) const {
  if (auto fault = check_started(value)) return std::unexpected(std::move(*fault));
  if (value.kind != JsonKind::boolean) return std::unexpected(invalid_type(value, "a boolean"));
  return value.boolean;
}

// The signed form holds negative numbers only, so just the unsigned one needs a range check:
// 9223372036854775808 is an invalid value here. Floating numbers are an invalid type even when
// whole, such as `5.0`, and so is `-0`, which the parser keeps as floating.
std::expected<std::int64_t, JsonError> JsonReader::i64(const JsonValue& value) const {
  if (auto fault = check_started(value)) return std::unexpected(std::move(*fault));
  if (value.kind == JsonKind::number) {
    switch (value.number.form) {
      case JsonNumber::Form::unsigned_integer:
        if (value.number.u <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return static_cast<std::int64_t>(value.number.u);
        }
        return std::unexpected(invalid_value(value, "i64"));
      case JsonNumber::Form::signed_integer:
        return value.number.i;
      case JsonNumber::Form::floating:
        break;
    }
  }
  return std::unexpected(invalid_type(value, "i64"));
}

// A signed number is negative by construction, hence the value error without a comparison.
// Integers above 18446744073709551615 arrive as floating and end as a type error.
std::expected<std::uint64_t, JsonError> JsonReader::u64(const JsonValue& value) const {
  if (auto fault = check_started(value)) return std::unexpected(std::move(*fault));
  if (value.kind == JsonKind::number) {
    switch (value.number.form) {
      case JsonNumber::Form::unsigned_integer:
        return value.number.u;
      case JsonNumber::Form::signed_integer:
        return std::unexpected(invalid_value(value, "u64"));
      case JsonNumber::Form::floating:
        break;
    }
  }
  return std::unexpected(invalid_type(value, "u64"));
}

// Reads fields in text order and stops at the first error, so type errors and syntax faults come
// in the order a streaming reader would meet them. `read` gets the field's index: own fields count
// from 0, flattened ones follow from `own`.
std::expected<void, JsonError> JsonReader::record(const JsonValue& value, const RecordShape& shape,
                                                  const FieldReader& read) const {
  if (auto fault = check_started(value)) return std::unexpected(std::move(*fault));
  const std::string struct_name = "struct " + std::string(shape.name);
  const std::size_t own = shape.fields.size();

  if (value.kind == JsonKind::array && shape.array_form) {
    // An item may be left out of the array form only if its field is defaulted, and `read` is then
    // not called. With three required fields `[1,2]` gives "invalid length 2".
    for (std::size_t k = 0; k < own; ++k) {
      if (k < value.items.size()) {
        if (auto done = read(*this, k, value.items[k]); !done) return done;
      } else if (!value.complete) {
        return std::unexpected(syntax_error());
      } else if (shape.fields[k].presence != FieldPresence::defaulted) {
        return std::unexpected(at_offset("invalid length " + std::to_string(k) + ", expected " +
                                             struct_name + " with " + std::to_string(own) +
                                             " elements",
                                         value.end));
      }
    }
    // Looked at only after the own fields, so a wrong value among them wins. In text the first
    // surplus item counts as trailing characters; without text only the length can be told.
    if (value.items.size() > own) {
      if (document_ == nullptr) {
        return std::unexpected(JsonError{"invalid length " + std::to_string(value.items.size()) +
                                             ", expected fewer elements in array",
                                         std::nullopt});
      }
      return std::unexpected(peek_at("trailing characters", value.items[own].begin));
    }
    if (!value.complete) {
      // A record that has all its values reads anything but "]" as surplus.
      JsonError fault = syntax_error();
      // Only the wording changes, the position stays: `[1 2]` for one field gives "trailing
      // characters" at column 4. A trailing comma and the end of input keep their own texts.
      if (document_->fault->code == JsonSyntax::expected_list_comma_or_end) {
        fault.message = json_syntax_text(JsonSyntax::trailing_characters);
      }
      return std::unexpected(std::move(fault));
    }
    return {};
  }

  if (value.kind != JsonKind::object) return std::unexpected(invalid_type(value, struct_name));

  std::vector<bool> seen(own + shape.flattened.size(), false);
  std::vector<const JsonMember*> deferred;
  for (const JsonMember& member : value.members) {
    std::size_t index = 0;
    if (const FieldSpec* field = find_field(shape.fields, member.key, index)) {
      // Checked before the second value is read, so a repeated key wins over a bad value behind
      // it. In `{"a":1,"a":2}` that is column 10.
      if (seen[index]) {
        return std::unexpected(
            at_offset("duplicate field `" + std::string(field->name) + "`", member.after_key));
      }
      seen[index] = true;
      if (auto done = read(*this, index, member.value); !done) return done;
      continue;
    }
    // Flattened and unknown values are taken whole before anything looks at them.
    if (!member.value.complete) return std::unexpected(syntax_error());
    if (find_field(shape.flattened, member.key, index)) deferred.push_back(&member);
  }
  // A fault after the last member, such as a missing comma, outranks missing fields, which can be
  // judged only once the object has closed.
  if (!value.complete) return std::unexpected(syntax_error());

  const auto missing = [&](std::span<const FieldSpec> fields,
                           std::size_t offset) -> std::optional<JsonError> {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (!seen[offset + k] && fields[k].presence == FieldPresence::required) {
        return at_offset("missing field `" + std::string(fields[k].name) + "`", value.end);
      }
    }
    return std::nullopt;
  };
  if (auto fault = missing(shape.fields, 0)) return std::unexpected(std::move(*fault));
  if (shape.flattened.empty()) return {};

  // The deferred values are read after the closing brace, so their errors carry that position:
  // `{"x":"a"}` with a boolean expected for a flattened `x` gives column 9, not 8.
  JsonReader flat = *this;
  flat.fixed_at_ = value.end;
  for (const JsonMember* member : deferred) {
    std::size_t index = 0;
    find_field(shape.flattened, member->key, index);
    if (seen[own + index]) {
      return std::unexpected(flat.at_offset(
          "duplicate field `" + std::string(shape.flattened[index].name) + "`", value.end));
    }
    seen[own + index] = true;
    if (auto done = read(flat, own + index, member->value); !done) return done;
  }
  if (auto fault = missing(shape.flattened, own)) return std::unexpected(std::move(*fault));
  return {};
}

}  // namespace parlaneo::desktop
