/*
 * Runs fit_file_name over names that fit and names that are too long. repeat builds the long ones,
 * and utf8_whole confirms that no cut fell inside a character.
 */
#include "parlaneo/common/file_names.h"

#include <gtest/gtest.h>

#include "parlaneo/platform/gcc_warnings.h"

namespace parlaneo::common {
namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += piece;
  return out;
}

// The first byte of a character tells its length, and the rest must be continuation bytes: 0xE6
// claims three bytes, so it fails with only two left.
bool utf8_whole(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// GCC 12 reports an overlapping copy inside std::string's operator+ in the
// table below that cannot happen (a false -Wrestrict from its standard library,
// placed at the end of the test).
PARLANEO_GCC_WARNING_OFF("-Wrestrict")
TEST(FitFileName, ShortensLongNamesAtACharacterBoundaryKeepingTheExtension) {
  struct Case {
    const char* what;
    std::string name;
    std::string expected;
  };
  // The extension is set aside first and whole characters fill the rest of the 223 bytes: 73 * 3 +
  // 4 = 223 for .pdf, 55 * 4 + 3 = 223 for .gz. Only the last extension counts, and a leading dot
  // starts none.
  const Case cases[] = {
      {"short names stay", "report.pdf", "report.pdf"},
      {"exactly at the limit", std::string(223, 'a'), std::string(223, 'a')},
      {"86 Chinese characters (258 bytes) and .pdf", repeat("报", 86) + ".pdf",
       repeat("报", 73) + ".pdf"},
      {"no extension", std::string(300, 'x'), std::string(223, 'x')},
      {"dot file", "." + std::string(300, 'e'), "." + std::string(222, 'e')},
      {"extension too long to keep", "a." + std::string(300, 'e'),
       "a." + std::string(221, 'e')},
      {"four-byte characters", repeat("😀", 80) + ".tar.gz", repeat("😀", 55) + ".gz"},
  };
  for (const auto& c : cases) {
    const std::string got = fit_file_name(c.name);
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_LE(got.size(), kFittedNameBytes) << c.what;
    EXPECT_TRUE(utf8_whole(got)) << c.what;
  }
  // 16 bytes remain beside .txt, room for five characters of three bytes, so the result has 19
  // bytes, not 20.
  EXPECT_EQ(fit_file_name(repeat("报", 10) + ".txt", 20), repeat("报", 5) + ".txt");
}
PARLANEO_GCC_WARNING_ON

}  // namespace
}  // namespace parlaneo::common
