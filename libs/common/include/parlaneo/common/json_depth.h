// The nesting limit for JSON texts from outside the program, checked before a
// reader that recurses (or a later walk over its value) can be reached.
#pragma once

#include <cstddef>
#include <string_view>

namespace parlaneo::common {

// The opening bracket at this depth fails, so 127 containers may nest.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Whether no container in the text opens at `max_depth` or deeper (brackets
// inside strings do not count). Linear and without allocation; a malformed
// text may pass and is left to its parser to refuse.
inline bool json_nesting_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace parlaneo::common
