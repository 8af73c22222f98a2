// The UTF-8 decoder and the two conversions of bytes outside UTF-8: one
// U+FFFD per byte (names, as the page shows them) and one per maximal
// ill-formed subsequence (the asset scheme, the records).
#include "parlaneo/common/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace parlaneo::common {
namespace {

TEST(Utf8Bytes, EachByteOutsideUtf8IsOneReplacementCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.txt", "plain.txt"},
      {"文件 é.txt", "文件 é.txt"},
      {"caf\xe9-latin1.txt", "caf\uFFFD-latin1.txt"},                    // Latin-1
      {"a\xe2\x82.txt", "a\uFFFD\uFFFD.txt"},                            // cut short
      {"\xc0\xaf", "\uFFFD\uFFFD"},                                      // overlong "/"
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},                            // a surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},                  // beyond U+10FFFF
      {"\x80\xff", "\uFFFD\uFFFD"},                                      // stray bytes
      {"\xf0\x9f\x98\x80\xf0\x9f\x98", "\U0001F600\uFFFD\uFFFD\uFFFD"},  // whole, then cut
  };
  for (const auto& [bytes, shown] : cases) {
    EXPECT_EQ(bytes_as_utf8(bytes), shown) << bytes;
    EXPECT_EQ(is_utf8(bytes), bytes == shown) << bytes;
  }
}

TEST(Utf8Lossy, EachMaximalIllFormedSubsequenceIsOneReplacementCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.txt", "plain.txt"},
      {"文件 é.txt", "文件 é.txt"},
      {"caf\xe9-latin1.txt", "caf\uFFFD-latin1.txt"},        // Latin-1
      {"a\xe2\x82.txt", "a\uFFFD.txt"},                      // cut short: one run
      {"\xe4\xb8z", "\uFFFDz"},                              // cut short before ASCII
      {"\xc0\xaf", "\uFFFD\uFFFD"},                          // overlong "/"
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},                // a surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},      // beyond U+10FFFF
      {"\x80\xff", "\uFFFD\uFFFD"},                          // stray bytes
      {"\xf0\x9f\x98\x80\xf0\x9f\x98", "\U0001F600\uFFFD"},  // whole, then cut
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(utf8_lossy(bytes), shown) << bytes;
}

// The code point of each well-formed sequence, at the edges of each length.
TEST(Utf8CodePoint, DecodesEachLengthUpToItsEdges) {
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"A", 0x41},
      {"\x7f", 0x7F},
      {"\xc2\x80", 0x80},
      {"é", 0xE9},
      {"\xdf\xbf", 0x7FF},
      {"\xe0\xa0\x80", 0x800},
      {"文", 0x6587},
      {"\xed\x9f\xbf", 0xD7FF},
      {"\xee\x80\x80", 0xE000},
      {"\xef\xbf\xbf", 0xFFFF},
      {"\xf0\x90\x80\x80", 0x10000},
      {"😀", 0x1F600},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF},
  };
  for (const auto& [bytes, code_point] : cases) {
    const std::string text = "<" + bytes + ">";
    const std::size_t length = utf8_sequence_at(text, 1);
    EXPECT_EQ(length, bytes.size()) << bytes;
    EXPECT_EQ(utf8_code_point(text, 1, length), code_point) << bytes;
  }
}

}  // namespace
}  // namespace parlaneo::common
