// Hexadecimal text of byte strings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlaneo::common {

// Two lowercase digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
// Digits of either case; an odd number of digits or any other character gives none.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
// The text with the ASCII capitals in lower case and every other byte as it
// is: a digest's hexadecimal text as it is compared and kept, in whatever
// case a peer or the server sent it.
std::string ascii_lower(std::string_view text);

}  // namespace parlaneo::common
