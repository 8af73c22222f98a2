// Texts that are bytes, such as Linux file names, carried through JSON without
// loss, the way Python's "surrogateescape" carries them: each byte that is not
// part of well-formed UTF-8 is written as the lone escape \udc80-\udcff of
// that byte, and such an escape is read back into the byte. A page's
// JSON.parse keeps the escape as a lone surrogate and its JSON.stringify
// writes the same escape again, so a path goes to the page and comes back in a
// command's arguments unchanged.
//
// Only program-made texts go this way (the page, the headless host's lines,
// the program's own files); JSON for other systems stays UTF-8.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "parlaneo/common/json_depth.h"
#include "parlaneo/common/utf8.h"

namespace parlaneo::common {

// Appends the bytes as a JSON string (with its quotes): escapes as
// nlohmann-json writes them (`"`, `\`, \b \f \n \r \t, other control
// characters as \u00xx), UTF-8 as it is, and each other byte as \udcXX.
void append_escaped_json_string(std::string& out, std::string_view bytes);

// Compact JSON text of a value whose strings (and keys) may hold such bytes;
// for a value whose strings are all UTF-8 it is nlohmann-json's own dump().
std::string escaped_json_text(const nlohmann::json& value);
std::string escaped_json_text(const nlohmann::ordered_json& value);

// The character that a one-letter JSON escape stands for (\" \\ \/ \b \f \n \r \t),
// given the letter after the backslash; none for any other letter.
std::optional<char> json_short_escape(char letter);

// The value of the escape "\uXXXX" at text[at] (either case of hex digits), or -1.
long hex_escape_at(std::string_view text, std::size_t at);

// Reads one JSON value in which an escape \udc80-\udcff that is not the
// second half of a surrogate pair stands for the byte 0x80-0xff. A discarded
// value when the text is not one well-formed JSON value (other lone
// surrogates included) or when a container opens `max_depth` deep.
nlohmann::json parse_escaped_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace parlaneo::common
