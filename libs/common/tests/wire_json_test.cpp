/*
 * Covers both directions of the JSON text: `to_json_string` quotes a string, and `parse` turns one
 * object or array into a flat list of typed values. The `take_*` helpers then look up a member by
 * key and check its type, reporting failure in the result.
 */
#include "parlaneo/common/wire_json.h"

#include <gtest/gtest.h>

namespace parlaneo::common::wire_json {
namespace {

TEST(WireJson, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f\xc2\x80 é 文", "\"\x7f\xc2\x80 é 文\""},
      {"", R"("")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_json_string(in), out);
}

TEST(WireJson, ReadsTopLevelMembersAndSkipsNestedValues) {
  auto doc = parse(R"({"a":"x","n":[1,[2,{"z":3}]],"o":{"k":"v"},"u":7,"i":-7,"f":1.5,"e":1e2,"t":true,"nil":null})");
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_FALSE(doc->is_array);
  ASSERT_EQ(doc->members.size(), 9u);
  EXPECT_EQ(std::get<std::string>(doc->members[0].value), "x");
  EXPECT_TRUE(std::holds_alternative<Nested>(doc->members[1].value));
  EXPECT_TRUE(std::holds_alternative<Nested>(doc->members[2].value));
  // The sign picks the integer type: 7 is held as uint64, -7 as int64.
  EXPECT_EQ(std::get<std::uint64_t>(doc->members[3].value), 7u);
  EXPECT_EQ(std::get<std::int64_t>(doc->members[4].value), -7);
  EXPECT_TRUE(std::holds_alternative<Float>(doc->members[5].value));
  EXPECT_TRUE(std::holds_alternative<Float>(doc->members[6].value));
  EXPECT_TRUE(std::get<bool>(doc->members[7].value));
  EXPECT_TRUE(std::holds_alternative<Null>(doc->members[8].value));
  EXPECT_EQ(doc->members[8].key, "nil");
}

TEST(WireJson, ReadsArrays) {
  auto doc = parse(R"(["offer","n",18446744073709551615,{"x":1}])");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->is_array);
  ASSERT_EQ(doc->elements.size(), 4u);
  EXPECT_EQ(std::get<std::uint64_t>(doc->elements[2]), UINT64_MAX);
  EXPECT_TRUE(std::holds_alternative<Nested>(doc->elements[3]));
}

// An integer outside its type's range still parses, but as `Float`: here 2^64, one above the
// uint64 maximum, and -2^63 - 1, one below the int64 minimum. `-0` goes the same way, as an
// integer would lose its sign.
TEST(WireJson, NumbersThatAreNotPlainIntegers) {
  for (const char* text : {R"({"n":-0})", R"({"n":18446744073709551616})", R"({"n":1.0})",
                           R"({"n":1E3})", R"({"n":-9223372036854775809})"}) {
    auto doc = parse(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_TRUE(std::holds_alternative<Float>(doc->members[0].value)) << text;
  }
}

TEST(WireJson, RejectsWhatIsNotExactlyOneContainer) {
  const std::string cases[] = {
      "",         "   ",         "42",           R"("s")",      "null",          "{} {}",
      "{}x",      "{}\f",        "{}\v",         "{",           R"({"a":})",     R"({"a":1,})",
      "[1,]",     "{'a':1}",     "{\"a\":\"\xc3\"}", "{\"a\":\"\xed\xa0\x80\"}", R"({"a":"\ud800"})",
      "\xEF\xBB\xBF{}", "{\"a\":\"\t\"}", "/*c*/{}",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse(text)) << text;
  for (const char* ok : {"{}", "[]", " \t\r\n{} \t\r\n"}) EXPECT_TRUE(parse(ok)) << ok;
}

TEST(WireJson, NestingIsBounded) {
  std::string deep(kMaxDepth, '[');
  deep += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(deep));
  // The limit is inclusive: `kMaxDepth` open arrays pass and one more fails, even though the
  // brackets balance.
  std::string deeper(kMaxDepth + 1, '[');
  deeper += std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(parse(deeper));
  std::string huge(100000, '[');
  EXPECT_FALSE(parse(huge));
}

TEST(WireJson, TakeHelpers) {
  // A repeated key does not fail the parse; the duplicate `d` is reported only when that key is
  // taken.
  auto doc = *parse(R"({"s":"v","u":5,"big":18446744073709551615,"neg":-3,"d":1,"d":2})");
  EXPECT_EQ(take_string(doc, "s").value(), "v");
  EXPECT_EQ(take_u64(doc, "u").value(), 5u);
  EXPECT_EQ(take_i64(doc, "neg").value(), -3);
  EXPECT_FALSE(take_u64(doc, "neg"));
  // 2^64 - 1 fits uint64 but exceeds the int64 maximum of 2^63 - 1, so it is refused, not wrapped.
  EXPECT_FALSE(take_i64(doc, "big"));
  EXPECT_FALSE(take_string(doc, "u"));
  EXPECT_EQ(take_u64(doc, "d").error(), "duplicate field `d`");
  EXPECT_EQ(take_u64(doc, "zz").error(), "missing field `zz`");
}

}  // namespace
}  // namespace parlaneo::common::wire_json
