/*
 * Converts between hex text and bytes for tests: key_from_hex builds on from_hex to fill a
 * fixed-size key, and to_hex turns results back into lowercase text that can be compared as
 * strings.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parlaneo/noise/cipher_state.h"

namespace parlaneo::noise::testing {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  // Two digits make one byte, high nibble first: "a7" gives 10 * 16 + 7 = 167. Empty text gives no
  // bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

inline std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline Key key_from_hex(std::string_view hex) {
  Key k{};
  auto bytes = from_hex(hex);
  std::copy_n(bytes.begin(), k.size(), k.begin());
  return k;
}

}  // namespace parlaneo::noise::testing
