#include "ascii_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace parlaneo::shell {
namespace {

std::string ascii(std::string_view text) {
  std::string out;
  append_ascii_json(text, out);
  return out;
}

struct AsciiCase {
  const char* name;
  std::string text;
  std::string expected;
};

TEST(AsciiJson, WritesEveryCharacterBeyondAsciiAsAnEscape) {
  // U+1F600 less 0x10000 is 0xF600: its upper ten bits 0x3D give d83d, its lower ten 0x200 give
  // de00. A malformed byte becomes 0xDC00 plus the byte, so E9 reads dce9.
  const AsciiCase cases[] = {
      {"empty", "", ""},
      {"ASCII unchanged, escapes included", R"({"a":"x\"\\\n","b":[1,null]})",
       R"({"a":"x\"\\\n","b":[1,null]})"},
      {"two-byte character", "\"\xC3\xA9\"", R"("\u00e9")"},
      {"three-byte characters", "\"\xE6\x96\x87\xE4\xBB\xB6\"", R"("\u6587\u4ef6")"},
      {"four-byte character as a surrogate pair", "\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")"},
      {"highest code point", "\"\xF4\x8F\xBF\xBF\"", R"("\udbff\udfff")"},
      {"mixed with ASCII runs", "a\xC3\xA9z", R"(a\u00e9z)"},
      // Each byte outside UTF-8 as the lone escape of that byte.
      {"Latin-1 byte", "\"caf\xE9\"", R"("caf\udce9")"},
      {"stray continuation byte", "\"\x80\"", R"("\udc80")"},
      {"lead byte without its continuation", "\"\xE6\x96\"", R"("\udce6\udc96")"},
      {"lead byte at the very end", "\xE6", R"(\udce6)"},
      {"overlong two-byte form", "\xC0\xAF", R"(\udcc0\udcaf)"},
      {"overlong three-byte form", "\xE0\x80\xAF", R"(\udce0\udc80\udcaf)"},
      {"encoded surrogate", "\xED\xA0\x80", R"(\udced\udca0\udc80)"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"(\udcf4\udc90\udc80\udc80)"},
      {"NUL byte kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii(c.text), c.expected) << c.name;
  }
}

TEST(AsciiJson, ReadsBackAsTheSameValue) {
  const nlohmann::json value = {
      {"files", {{{"name", "会议纪要 <第3期>.pdf"}, {"size_bytes", 300000}},
                 {{"name", "emoji 😀 and é"}, {"size_bytes", 0}}}}};
  const std::string text = value.dump();
  const std::string out = ascii(text);
  // Read as unsigned: where char is signed, a byte such as 0xC3 would be negative and pass the
  // comparison.
  for (unsigned char c : out) ASSERT_LT(c, 0x80);
  EXPECT_EQ(nlohmann::json::parse(out), value);
}

// The text already in the buffer has to survive, as callers can write the start of an object
// first.
TEST(AsciiJson, AppendsToWhatIsThere) {
  std::string out = "{\"ok\":true,\"value\":";
  append_ascii_json("\"\xC3\xA9\"", out);
  EXPECT_EQ(out, R"({"ok":true,"value":"\u00e9")");
}

}  // namespace
}  // namespace parlaneo::shell
