#include "parlaneo/common/escaped_json.h"

#include <gtest/gtest.h>

namespace parlaneo::common {
namespace {

using nlohmann::json;

// Bytes and their JSON text: well-formed UTF-8 as nlohmann-json writes it,
// every other byte as its lone escape.
TEST(EscapedJson, WritesBytesAsLoneEscapesAndReadsThemBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/a.txt", R"("/home/u/a.txt")"},
      {"/tmp/caf\xe9.txt", R"("/tmp/caf\udce9.txt")"},
      {"/tmp/\xe2\x82-x", R"("/tmp/\udce2\udc82-x")"},
      {"\xff\x80", R"("\udcff\udc80")"},
      {"文件\xe9", "\"文件\\udce9\""},
      {std::string("nul\0\x01\x7f", 6), "\"nul\\u0000\\u0001\x7f\""},
      {"q\"b\\\b\f\n\r\t", R"("q\"b\\\b\f\n\r\t")"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(escaped_json_text(json(bytes)), text) << bytes;
    const json read = parse_escaped_json(text);
    ASSERT_TRUE(read.is_string()) << text;
    EXPECT_EQ(read.get<std::string>(), bytes) << text;
  }
}

TEST(EscapedJson, UtfEightValuesAreWrittenAsNlohmannDumpsThem) {
  const json values[] = {
      json::parse(R"({"b":[1,-2,3.5,1e300,true,null,"x"],"a":{"é":"\u0001\u007f\u2028"},"":[]})"),
      json("\U0001F600 文 \u202E"),
      json(0.1),
      json::array(),
      json::object(),
  };
  for (const auto& value : values) EXPECT_EQ(escaped_json_text(value), value.dump());
  const nlohmann::ordered_json ordered = {{"z", 1}, {"a", "caf\xe9"}};
  EXPECT_EQ(escaped_json_text(ordered), R"({"z":1,"a":"caf\udce9"})");
}

TEST(EscapedJson, RoundTripsKeysNestingAndNuls) {
  json value = {{"path\xe9", {{"list", {"\xe9", std::string("\0\xe9\0", 3), "ok"}}}},
                {std::string("k\0", 2), "\\udce9 is text"}};
  const std::string text = escaped_json_text(value);
  EXPECT_EQ(parse_escaped_json(text), value) << text;
}

// The page writes a lone surrogate as the escape, in either case of hex
// digits; a surrogate pair stays the character it stands for.
TEST(EscapedJson, ReadsOnlyLoneLowEscapesOfBytes) {
  struct Case {
    const char* text;
    std::optional<std::string> read;  // none: not read
  };
  const Case cases[] = {
      {R"("caf\uDCE9")", "caf\xe9"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\udbff\udc80")", "\xf4\x8f\xb2\x80"},  // a pair whose second half looks like a byte
      {R"("\\udce9")", "\\udce9"},                // an escaped backslash, then text
      {R"("\u00e9")", "\xc3\xa9"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\udc7f")", std::nullopt},  // a lone surrogate that is no byte >= 0x80
      {R"("\udd00")", std::nullopt},
      {R"("\ud800")", std::nullopt},
      {R"("\ud800\udce9")", "\xf0\x90\x83\xa9"},
      {R"(["\udce9")", std::nullopt},
      {"\"raw \xe9\"", std::nullopt},  // a raw byte is not JSON text
  };
  for (const auto& c : cases) {
    const json read = parse_escaped_json(c.text);
    if (!c.read) {
      EXPECT_TRUE(read.is_discarded()) << c.text;
      continue;
    }
    ASSERT_TRUE(read.is_string()) << c.text;
    EXPECT_EQ(read.get<std::string>(), *c.read) << c.text;
  }
}

TEST(EscapedJson, RefusesDeepNesting) {
  const std::string deep = std::string(200, '[') + "\"\\udce9\"" + std::string(200, ']');
  EXPECT_TRUE(parse_escaped_json(deep).is_discarded());
  EXPECT_FALSE(parse_escaped_json(deep, 300).is_discarded());
}

}  // namespace
}  // namespace parlaneo::common
