// DNS messages as multicast DNS uses them: names, questions, resource records,
// and their wire encoding. Plain code over bytes; no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <parlaneo/mdns/limits.h>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parlaneo::mdns::dns {

inline constexpr std::size_t max_label_length = 63;
inline constexpr std::size_t max_name_length = 255;  // in wire form, final zero included

namespace rr {
inline constexpr std::uint16_t a = 1;
inline constexpr std::uint16_t ptr = 12;
inline constexpr std::uint16_t txt = 16;
inline constexpr std::uint16_t aaaa = 28;
inline constexpr std::uint16_t srv = 33;
inline constexpr std::uint16_t any = 255;
}  // namespace rr

inline constexpr std::uint16_t class_in = 1;
inline constexpr std::uint16_t class_any = 255;
inline constexpr std::uint16_t flag_response = 0x8000;
inline constexpr std::uint16_t flag_authoritative = 0x0400;
inline constexpr std::uint16_t flag_truncated = 0x0200;

// A domain name as its labels, without the empty root label. Comparisons ignore
// ASCII letter case.
struct Name {
  std::vector<std::string> labels;

  // Splits dotted text; a final dot is optional. No escapes: use labels directly
  // for a label that holds a dot.
  static Name from_text(std::string_view text);
  std::string to_text() const;  // labels joined by dots, with the final dot
  // A map key that is equal for names equal up to letter case.
  std::string key() const;
  std::size_t wire_length() const;
  // Whether the name is this name with exactly one label in front.
  bool is_child_of(const Name& parent) const;
  bool operator==(const Name& other) const;
};

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t qclass = class_in;  // without the unicast-response bit
  bool unicast_response = false;
};

struct AData {
  std::array<std::uint8_t, 4> address{};
  bool operator==(const AData&) const = default;
};
struct AaaaData {
  std::array<std::uint8_t, 16> address{};
  bool operator==(const AaaaData&) const = default;
};
struct PtrData {
  Name target;
  bool operator==(const PtrData&) const = default;
};
struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  bool operator==(const SrvData&) const = default;
};
struct TxtData {
  std::vector<std::string> strings;
  bool operator==(const TxtData&) const = default;
};
// Any other type, kept as its bytes.
struct RawData {
  std::vector<std::uint8_t> bytes;
  bool operator==(const RawData&) const = default;
};

using RData = std::variant<AData, AaaaData, PtrData, SrvData, TxtData, RawData>;

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t rclass = class_in;  // without the cache-flush bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  RData data;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & flag_response) != 0; }
};

enum class DecodeError {
  ok,
  too_large,         // longer than Limits::max_packet_size
  truncated,         // ends inside a header, name, record or record data
  too_many_records,  // section counts over Limits::max_records or over what the bytes can hold
  bad_label,         // reserved label type
  bad_pointer,       // compression pointer that does not point backwards
  too_many_jumps,    // more compression pointers than Limits::max_pointer_jumps
  name_too_long,     // name over 255 bytes
  bad_rdata,         // record data that does not fit its type
  too_many_strings,  // TXT strings over Limits::max_txt_strings
};

std::string_view to_string(DecodeError error);

// Decodes a whole message into `out`. On an error `out` is left in an unspecified state.
DecodeError decode(std::span<const std::uint8_t> bytes, const Limits& limits, Message& out);

// Encodes a message, compressing names. Names and TXT strings must be valid
// (labels of 1 to 63 bytes, names within 255 bytes, strings within 255 bytes).
std::vector<std::uint8_t> encode(const Message& message);

}  // namespace parlaneo::mdns::dns
