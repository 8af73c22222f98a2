// UTF-8 in one place: the one decoder every reader of UTF-8 in the program
// uses, and the two ways a text that is not UTF-8 is made into UTF-8.
//
// The two conversions give different texts for the same bytes, and both are
// needed:
//  - bytes_as_utf8, one U+FFFD for every byte outside UTF-8, is how the page
//    shows such a name: the name reaches it with each of those bytes as a
//    lone \udc80-\udcff escape (escaped_json.h), which the page shows as one
//    U+FFFD each. A name is sent and saved in that form (the name of a send
//    job, a name offered over the LAN), so that it reads as the page showed it.
//  - utf8_lossy, one U+FFFD for every maximal ill-formed subsequence (the
//    Unicode standard's practice), is how the asset scheme reads a request's
//    path and an HTML asset, and how the records' JSON forms (the program's
//    files, the values made of them) carry a text that is not UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace parlaneo::common {

// The length of the well-formed UTF-8 sequence that starts at text[at]; 0
// when the byte there starts none (a stray continuation byte, an overlong
// form, a UTF-16 surrogate, a sequence cut short, a byte never used). Then
// `bad`, when given, is set to the length of the maximal ill-formed
// subsequence there (at least 1): the bytes one U+FFFD stands for where
// replacement follows the Unicode standard's practice.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at, std::size_t* bad = nullptr);

// The code point of the well-formed sequence of `length` bytes at text[at],
// as utf8_sequence_at measured it.
inline std::uint32_t utf8_code_point(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + k]));
  };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
             (byte(3) & 0x3F);
  }
}

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t code_point);

// Whether every byte is part of well-formed UTF-8.
bool is_utf8(std::string_view text);

// The text with one U+FFFD for every byte that is not part of well-formed
// UTF-8: a name as the page shows it (see above).
std::string bytes_as_utf8(std::string_view bytes);

// The text with one U+FFFD for every maximal ill-formed subsequence: the
// asset scheme's reading and the records' writing (see above).
std::string utf8_lossy(std::string_view text);

}  // namespace parlaneo::common
