// JSON text for the page written with ASCII characters only: every character
// beyond ASCII becomes a \u escape (two, a surrogate pair, beyond U+FFFF), and
// every byte that is not part of well-formed UTF-8 (in a Linux file name)
// becomes the lone escape \udc80-\udcff of that byte, which the page keeps
// and sends back as it is (parlaneo/common/escaped_json.h). The page
// reads the same value, but the text stays a one-byte-per-character string
// on its way through WebKit, half the size of the two-byte strings that any
// other character forces.
#pragma once

#include <string>
#include <string_view>

namespace parlaneo::shell {

// Appends the ASCII form of the text to out.
void append_ascii_json(std::string_view text, std::string& out);

}  // namespace parlaneo::shell
