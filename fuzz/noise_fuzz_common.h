// The keys of the published Noise XX test vector, so that seeds taken from it
// reach every step of the handshake and the transport messages after it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "parlaneo/noise/handshake_state.h"

namespace fuzz_noise {

inline parlaneo::noise::Key key_of(const char* hex) {
  parlaneo::noise::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    key[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return key;
}

inline const std::uint8_t kPrologue[] = {'J', 'o', 'h', 'n', ' ', 'G', 'a', 'l', 't'};

// The payloads of the vector's three handshake messages.
inline std::span<const std::uint8_t> payload(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline constexpr std::string_view kPayload1 = "Ludwig von Mises";
inline constexpr std::string_view kPayload2 = "Murray Rothbard";
inline constexpr std::string_view kPayload3 = "F. A. Hayek";

// Splits the input into messages: each is a two-byte big-endian length and
// that many bytes; what is left is the last message.
inline std::vector<std::span<const std::uint8_t>> messages(const std::uint8_t* data,
                                                           std::size_t size) {
  std::vector<std::span<const std::uint8_t>> out;
  std::span<const std::uint8_t> rest(data, size);
  while (rest.size() >= 2 && out.size() < 8) {
    const std::size_t n = std::size_t(rest[0]) << 8 | rest[1];
    rest = rest.subspan(2);
    if (n > rest.size()) break;
    out.push_back(rest.first(n));
    rest = rest.subspan(n);
  }
  if (!rest.empty()) out.push_back(rest);
  return out;
}

}  // namespace fuzz_noise
