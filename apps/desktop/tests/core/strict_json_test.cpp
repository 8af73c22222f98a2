// The strict JSON reader: the tree it builds, its syntax faults with their
// positions, the serde-style record errors, and the string writer.
#include "core/strict_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "parlaneo/common/utf8.h"

namespace parlaneo::desktop {
namespace {

// Turns both outcomes into one string, so that tables can list "ok" beside the error texts.
std::string parse_error(std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed) return "ok";
  return parsed.error().text();
}

TEST(StrictJsonTree, KeepsMembersInOrderWithRepeatedKeysAndOffsets) {
  // In a raw string the escapes reach the parser as written. The blank at each end makes the
  // value's offsets differ from those of the text.
  const std::string text = R"( {"b":1, "a" :[true,null], "b":"x\n\u00e9\ud83d\ude00"} )";
  auto value = parse_json(text);
  ASSERT_TRUE(value) << value.error().text();
  ASSERT_EQ(value->kind, JsonKind::object);
  EXPECT_EQ(value->begin, 1u);
  // The end offset is one past the closing brace, which leaves out the trailing blank.
  EXPECT_EQ(value->end, text.size() - 1);
  ASSERT_EQ(value->members.size(), 3u);
  EXPECT_EQ(value->members[0].key, "b");
  EXPECT_EQ(value->members[1].key, "a");
  EXPECT_EQ(value->members[2].key, "b");
  // After the key's quote and the blank behind it.
  EXPECT_EQ(value->members[1].after_key, text.find(":["));
  const JsonValue& array = value->members[1].value;
  ASSERT_EQ(array.kind, JsonKind::array);
  // Begin and end form a half-open range, so their difference is the length of the value's own
  // text.
  EXPECT_EQ(text.substr(array.begin, array.end - array.begin), "[true,null]");
  ASSERT_EQ(array.items.size(), 2u);
  EXPECT_TRUE(array.items[0].boolean);
  EXPECT_EQ(array.items[1].kind, JsonKind::null);
  EXPECT_EQ(value->members[2].value.string, "x\n\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(StrictJsonTree, KeepsIntegersExactAndMarksFloats) {
  struct Case {
    const char* text;
    JsonNumber::Form form;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  using F = JsonNumber::Form;
  // The integer forms end exactly at their 64-bit limits: 2^64 - 1 is still unsigned and one more
  // is floating, -2^63 is still signed and one less is floating. A fraction or an exponent makes a
  // number floating even when its value is whole, as in "1e2". A value too small for a double,
  // "1e-400", becomes 0 without an error.
  const Case cases[] = {
      {"0", F::unsigned_integer, 0, 0, 0},
      {"18446744073709551615", F::unsigned_integer, 18446744073709551615ull, 0, 0},
      {"-9223372036854775808", F::signed_integer, 0, INT64_MIN, 0},
      {"-5", F::signed_integer, 0, -5, 0},
      {"18446744073709551616", F::floating, 0, 0, 18446744073709551616.0},
      {"-9223372036854775809", F::floating, 0, 0, -9223372036854775809.0},
      {"1.5", F::floating, 0, 0, 1.5},
      {"1e2", F::floating, 0, 0, 100.0},
      {"2E-2", F::floating, 0, 0, 0.02},
      {"1e-400", F::floating, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    auto value = parse_json(c.text);
    ASSERT_TRUE(value) << c.text;
    ASSERT_EQ(value->kind, JsonKind::number) << c.text;
    EXPECT_EQ(value->number.form, c.form) << c.text;
    // All three slots are compared, so those that the form does not use must hold zero.
    EXPECT_EQ(value->number.u, c.u) << c.text;
    EXPECT_EQ(value->number.i, c.i) << c.text;
    EXPECT_EQ(value->number.f, c.f) << c.text;
  }
  // "-0" is a floating-point zero with its sign, as serde_json reads it.
  auto zero = parse_json("-0");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->number.form, F::floating);
  // -0.0 compares equal to 0.0, so only the sign bit can tell them apart.
  EXPECT_TRUE(std::signbit(zero->number.f));
}

TEST(StrictJsonSyntax, ReportsTheFaultAndWhereItStopped) {
  struct Case {
    // A string with its own length, because one case holds a NUL byte at which a plain character
    // pointer would end.
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"+1", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12g4")", "invalid escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {std::string("[\0]", 3), "expected value at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(StrictJsonSyntax, AcceptsWhatJsonAllows) {
  // Edge cases that a strict reader could wrongly refuse: blanks around a value, an empty key,
  // every short escape, an escaped NUL and a raw 0x7F, which lies outside the forbidden control
  // range.
  const char* texts[] = {
      "null",
      " true ",
      "\t\r\nfalse\n",
      "0",
      "-0.0e+0",
      "[]",
      "{}",
      "[[],{}]",
      R"({"":""})",
      R"("\"\\\/\b\f\n\r\t\u0000")",
      "\"\xE6\x88\x91\"",
      "\"\x7F\"",
  };
  for (const char* text : texts) EXPECT_EQ(parse_error(text), "ok") << text;
}

TEST(StrictJsonSyntax, LimitsNestingWithoutRecursingFurther) {
  // 127 open levels are the most allowed. The next test text has one more and fails at its 128th
  // bracket, hence column 128.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(parse_error(ok), "ok");
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(too_deep), "recursion limit exceeded at line 1 column 128");
  // None of these brackets is closed, yet the error is the depth and not the end of the text:
  // reading stops at level 128, so the stack does not grow with the input.
  EXPECT_EQ(parse_error(std::string(1000000, '[')),
            "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each level is five bytes long, so 127 of them fill 635 columns and the brace of level 128
  // stands at 636.
  for (int k = 0; k < 200; ++k) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

// The other JSON readers of outside text are held to the same depth, and
// brackets inside strings do not count.
TEST(OutsideJson, RefusesTextsNestedDeeperThanTheLimit) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string text;
    bool within;
  };
  // Objects and arrays count together: one brace and 126 brackets make 127 levels and pass, one
  // brace and 127 more make 128 and fail. An escaped quote keeps a string open, so the braces
  // after it do not count, while an escaped backslash lets the next quote close the string, so the
  // brackets after it do. Closing brackets that match nothing must not upset the count. Being
  // within the limit says nothing about valid syntax, as that last case shows.
  const std::vector<Case> cases = {
      {std::string(127, '[') + std::string(127, ']'), true},
      {std::string(128, '[') + std::string(128, ']'), false},
      {R"({"a":)" + std::string(126, '[') + std::string(126, ']') + "}", true},
      {R"({"a":)" + std::string(127, '{') + "}", false},
      {deep, false},
      {R"({"k":")" + std::string(500, '[') + R"("})", true},
      {R"({"k":"\")" + std::string(500, '{') + R"("})", true},
      {R"(["\\",)" + std::string(200, '[') + "]", false},
      {std::string(200, ']') + "[", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nesting_within(c.text), c.within) << c.text.substr(0, 40);
    // Called for texts within the limit too, whose results are not checked here because some of
    // them are not valid JSON.
    const nlohmann::json value = parse_outside_json(c.text);
    if (!c.within) {
      EXPECT_TRUE(value.is_discarded()) << c.text.substr(0, 40);
    }
  }
  EXPECT_EQ(parse_outside_json(R"({"a":[1,{"b":"[["}]})"),
            nlohmann::json::parse(R"({"a":[1,{"b":"[["}]})"));
  // Ordinary syntax faults, text after the value among them, give the same discarded value as too
  // deep a nesting, with no exception.
  EXPECT_TRUE(parse_outside_json("{").is_discarded());
  EXPECT_TRUE(parse_outside_json("[1] x").is_discarded());
}

// A document cut short anywhere fails cleanly, and so does one with any byte
// replaced by a byte that JSON gives meaning to.
TEST(StrictJsonSyntax, FailsCleanlyOnTruncatedAndDamagedInput) {
  // Holds each kind of value, escapes, a surrogate pair, a line break and the largest unsigned
  // integer, so that cuts and damage fall inside every sort of token.
  const std::string text =
      "{\"a\":[1,-2.5e3,true,false,null,\"x\\u00e9\\ud83d\\ude00\\n\"],\n"
      " \"b\":{\"c\":{}, \"d\":[]}, \"e\":18446744073709551615}";
  ASSERT_EQ(parse_error(text), "ok");
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    const std::string prefix = text.substr(0, cut);
    auto result = parse_json(prefix);
    // The closing brace is the last byte, so no shorter prefix, the empty one included, can be a
    // whole document.
    ASSERT_FALSE(result) << "prefix of " << cut << " bytes";
    EXPECT_TRUE(result.error().position.has_value());
  }
  // Besides characters with a meaning in JSON there are a raw newline, a NUL and two bytes that
  // are not valid UTF-8 among ASCII text.
  const char replacements[] = {'"', '\\', '{', '}', '[',  ']',  ',',    ':',   '0',
                               '-', 'e',  '.', 'u', '\n', '\0', '\x80', '\xFF'};
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (char r : replacements) {
      std::string damaged = text;
      damaged[at] = r;
      auto result = parse_json(damaged);  // must simply return
      // Some replacements leave valid JSON, for example a digit changed to 0, so success is
      // allowed and only a failure must carry a message.
      if (!result) {
        EXPECT_FALSE(result.error().message.empty());
      }
    }
  }
}

// ---- the record reader on a small record ------------------------------------

struct Pair {
  std::string name;
  // Empty when the field is null or missing.
  std::optional<std::int64_t> count;
  // Keeps this value when the input has no such field, since read_pair then assigns nothing.
  bool flag = false;
};

// The order is part of the contract: read_pair tells the fields apart by their index here, and a
// record written as an array gives its elements in this order.
constexpr FieldSpec kPairFields[] = {
    {"name", FieldPresence::required},
    {"count", FieldPresence::optional},
    {"flag", FieldPresence::defaulted},
};
// The name and the number of fields show up in the errors, as in "expected struct Pair with 3
// elements".
constexpr RecordShape kPairShape{"Pair", kPairFields};

// Reads one Pair by letting the reader walk the value against the shape. The callback gets a
// field's index and value, converts it and stores it in the local result. An error that it returns
// ends the walk and is handed on, so a half-filled Pair does not get out.
std::expected<Pair, JsonError> read_pair(const JsonReader& reader, const JsonValue& value) {
  Pair out;
  auto done = reader.record(
      value, kPairShape,
      [&](const JsonReader& r, std::size_t field,
          const JsonValue& v) -> std::expected<void, JsonError> {
        if (field == 0) {
          auto s = r.string(v);
          if (!s) return std::unexpected(s.error());
          out.name = *s;
        } else if (field == 1) {
          // Null gives an empty value here, and anything else goes to the i64 reader, so a wrong
          // type is still an error.
          auto n =
              r.optional(v, [](const JsonReader& rr, const JsonValue& vv) { return rr.i64(vv); });
          if (!n) return std::unexpected(n.error());
          out.count = *n;
        } else {
          auto b = r.boolean(v);
          if (!b) return std::unexpected(b.error());
          out.flag = *b;
        }
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return out;
}

std::string pair_error(std::string_view text) {
  auto pair = read_json_text(text, read_pair);
  return pair ? "ok" : pair.error().text();
}

TEST(StrictJsonRecord, ReportsRecordFaultsWithSerdePositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A wrong scalar is reported at its last byte, a wrong array or object just before its bracket,
  // a repeated key right after the key and a missing field at the closing brace: {"count":1} has
  // 11 bytes, so column 11. The number 9223372036854775808 is one above the i64 range, which makes
  // it an invalid value and not an invalid type. In the array form "flag" may be left out but
  // "count" may not, so ["a",null] passes and ["a"] has an invalid length.
  const Case cases[] = {
      {R"({"name":"a"})", "ok"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {"{\"count\":1\n}", "missing field `name` at line 2 column 1"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","name" : "b"})", "duplicate field `name` at line 1 column 19"},
      {R"({"name":"a","name")", "duplicate field `name` at line 1 column 18"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":-5})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name": [1]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"name":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"name":"a","count":"7"})",
       "invalid type: string \"7\", expected i64 at line 1 column 23"},
      {R"({"name":"a","count":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 23"},
      {R"({"name":"a","count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
      {R"({"name":"a","flag":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 20"},
      {R"({"name":"a","other":[{"deep":[1,{}]}]})", "ok"},
      {R"({"name":"a","other":[1 2]})", "expected `,` or `]` at line 1 column 24"},
      {"5", "invalid type: integer `5`, expected struct Pair at line 1 column 1"},
      {"\"s\"", "invalid type: string \"s\", expected struct Pair at line 1 column 3"},
      {" [\"a\"]", "invalid length 1, expected struct Pair with 3 elements at line 1 column 6"},
      {"[\"a\",null]", "ok"},
      {"[]", "invalid length 0, expected struct Pair with 3 elements at line 1 column 2"},
      {"[\"a\",1,true,4]", "trailing characters at line 1 column 13"},
      {"[\"a\",1,true, x]", "trailing characters at line 1 column 14"},
      {"[\"a\",1,true,", "trailing characters at line 1 column 12"},
      {"[\"a\",1,true x]", "trailing characters at line 1 column 13"},
      {"[\"a\",1,true,]", "trailing comma at line 1 column 13"},
      {"[\"a\",1,true", "EOF while parsing a list at line 1 column 11"},
      {"[\"a\",1", "EOF while parsing a list at line 1 column 6"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"count":1} x)", "missing field `name` at line 1 column 11"},
      // A fault met first wins over a later syntax fault.
      {R"({"name":5,)", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":[1,)", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":"a","name":)", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","count":tru)", "EOF while parsing a value at line 1 column 23"},
      {R"({"name":"a","x":[)", "EOF while parsing a list at line 1 column 17"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
  };
  for (const Case& c : cases) EXPECT_EQ(pair_error(c.text), c.error) << c.text;
}

TEST(StrictJsonRecord, NamesFloatsAndStringsAsSerdeJsonDoes) {
  struct Case {
    const char* value;
    const char* found;
  };
  // Plain notation holds from 0.00001 up to 1e15, and the values beyond on either side, 1e-6 and
  // 1e16, use an exponent. Whole values keep ".0". The 21-digit integer does not fit 64 bits, so
  // it is named as a float with its digits rounded.
  const Case cases[] = {
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"1e2", "floating point `100.0`"},
      {"-0", "floating point `-0.0`"},
      {"0.0001", "floating point `0.0001`"},
      {"0.00001", "floating point `0.00001`"},
      {"0.000001", "floating point `1e-6`"},
      {"1e-7", "floating point `1e-7`"},
      {"1.25e-7", "floating point `1.25e-7`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"1e16", "floating point `1e16`"},
      {"123456789012345678901", "floating point `1.2345678901234568e20`"},
      {"1e300", "floating point `1e300`"},
      {R"("a\"b\\c\nd\te\u0001\u007f")", R"(string "a\"b\\c\nd\te\u{1}\u{7f}")"},
      {"\"中文'\"", "string \"中文'\""},
  };
  for (const Case& c : cases) {
    // The value goes into "flag", which wants a boolean, so every number or string here is refused
    // and named in the error.
    const std::string text = std::string("{\"name\":\"a\",\"flag\":") + c.value + "}";
    const std::string error = pair_error(text);
    // Cuts off the expected type and the position, which leaves what was found.
    EXPECT_EQ(error.substr(0, error.find(", expected")), std::string("invalid type: ") + c.found)
        << c.value;
  }
}

TEST(StrictJsonRecord, ReadsParsedValuesWithoutPositions) {
  struct Case {
    nlohmann::json value;
    const char* error;
  };
  // Values that are already parsed have no text to point into, so the errors end without a line
  // and column. An array with too many elements is also worded differently: its length is known,
  // so it is reported as length 5 and not as trailing characters.
  const Case cases[] = {
      {nlohmann::json::parse(R"({"name":"a","count":null})"), "ok"},
      {nlohmann::json::parse(R"({"count":1})"), "missing field `name`"},
      {nlohmann::json::parse(R"({"name":1.5})"),
       "invalid type: floating point `1.5`, expected a string"},
      {nlohmann::json::parse(R"(["a"])"), "invalid length 1, expected struct Pair with 3 elements"},
      {nlohmann::json::parse(R"(["a",1,true,4,5])"),
       "invalid length 5, expected fewer elements in array"},
      {nlohmann::json::parse("null"), "invalid type: null, expected struct Pair"},
      {nlohmann::json::parse(R"({"name":"a","count":-3})"), "ok"},
  };
  for (const Case& c : cases) {
    auto pair = read_json_value(c.value, read_pair);
    EXPECT_EQ(pair ? std::string("ok") : pair.error().text(), c.error) << c.value.dump();
  }
  nlohmann::json deep = nlohmann::json::array();
  for (int k = 0; k < 500; ++k) deep = nlohmann::json::array({deep});
  // Each inner list is a string and a value, so the library builds an object from them. The deep
  // value sits under a key that Pair does not have, which shows that the depth limit holds for
  // ignored members too.
  auto pair = read_json_value(nlohmann::json{{"name", "a"}, {"x", deep}}, read_pair);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().text(), "recursion limit exceeded");
}

TEST(StrictJsonRecord, ReadsSequences) {
  // The reader checks that the value is an array and calls the inner function for each item, whose
  // error becomes the error of the whole.
  const auto read_names = [](const JsonReader& r, const JsonValue& v) {
    return r.sequence(v, [](const JsonReader& rr, const JsonValue& vv) { return rr.string(vv); });
  };
  auto names = read_json_text(R"(["a","b"])", read_names);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  auto wrong = read_json_text(R"({"a":1})", read_names);
  ASSERT_FALSE(wrong);
  // The fault is placed before the opening brace, and nothing precedes it, so the column is 0.
  EXPECT_EQ(wrong.error().text(), "invalid type: map, expected a sequence at line 1 column 0");
  auto bad_item = read_json_text(R"(["a",2])", read_names);
  ASSERT_FALSE(bad_item);
  EXPECT_EQ(bad_item.error().text(),
            "invalid type: integer `2`, expected a string at line 1 column 6");
  auto cut = read_json_text(R"(["a",)", read_names);
  ASSERT_FALSE(cut);
  // The comma has been read already, so the reader expects another value and not the end of the
  // list.
  EXPECT_EQ(cut.error().text(), "EOF while parsing a value at line 1 column 5");
}

// ---- writer -------------------------------------------------------------------

TEST(StrictJsonWriter, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string json;
  };
  // Slashes, 0x7F and text beyond ASCII are written as they are; control characters without a
  // short escape take four lower-case hex digits. A sequence cut short, E4 B8, becomes one
  // replacement character, and a "z" after it survives. In an encoded surrogate, an overlong form
  // or a code point above U+10FFFF each byte is replaced by itself, so F4 90 80 80 gives four. One
  // literal is split before "b" because that letter would otherwise be read as part of the hex
  // escape.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"\"\\/", "\"\\\"\\\\/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"我的设备 é 😀", "\"我的设备 é 😀\""},
      // Ill-formed bytes: one U+FFFD per maximal ill-formed subsequence.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE4\xB8", "\"\xEF\xBF\xBD\""},
      {"\xE4\xB8z", "\"\xEF\xBF\xBDz\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_string(c.text), c.json) << c.text;
    // What is written reads back to the text (or its repaired form).
    auto back = parse_json(c.json);
    ASSERT_TRUE(back) << c.json;
    // For well-formed text the repaired form is the text itself, so one comparison serves both
    // kinds of case.
    EXPECT_EQ(back->string, common::utf8_lossy(c.text));
  }
}

}  // namespace
}  // namespace parlaneo::desktop
