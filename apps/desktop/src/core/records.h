// The account, session, token and certificate records with their JSON forms:
// a compact writer in declared field order and a strict reader.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/strict_json.h"
#include "parlaneo/common/device_cert.h"

namespace parlaneo::desktop {

using common::DeviceCert;
using common::DeviceCertBody;

// A UUID held as its 16 bytes; written as 36-character lowercase hyphenated text.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  std::string to_string() const;
  static std::expected<Uuid, std::string> parse(std::string_view text);  // the four accepted forms
  static Uuid random_v4();
  bool operator==(const Uuid&) const = default;
};

struct UserInfo {
  Uuid id;
  std::string email;
  std::optional<std::string> display_name;
  bool verified = false;
  std::string created_at;
  bool operator==(const UserInfo&) const = default;
};

struct Session {
  std::string access_token;
  std::string refresh_token;
  UserInfo user;
  std::optional<std::string> ca_pub;
  std::optional<DeviceCert> device_cert;
  bool operator==(const Session&) const = default;
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  UserInfo user;
  std::optional<std::string> ca_pub;
  std::optional<DeviceCert> device_cert;
  bool operator==(const TokenPair&) const = default;
};

struct RangeC {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const RangeC&) const = default;
};

// Compact JSON text in declared field order; absent optionals are written as null.
std::string serialize_user_info(const UserInfo& user);
std::string serialize_session(const Session& session);
std::string serialize_device_cert(const DeviceCert& cert);
// The member "id" with a UUID as lowercase hyphenated text, for writers that embed it.
std::string serialize_id_field(const Uuid& id);

// The same records as JSON values (declared order kept by nlohmann::ordered_json).
nlohmann::ordered_json user_info_json(const UserInfo& user);

// Strict readers. From text: the whole text must be one value with only white
// space around it; error texts carry " at line L column C". From a parsed value:
// no position.
std::expected<Session, std::string> deserialize_session(std::string_view text);
std::expected<TokenPair, std::string> parse_token_pair(std::string_view text);
std::expected<TokenPair, std::string> token_pair_from_json(const nlohmann::json& value);
std::expected<UserInfo, std::string> parse_user_info(std::string_view text);
std::expected<DeviceCert, std::string> parse_device_cert(std::string_view text);
std::expected<RangeC, std::string> parse_range(std::string_view text);

// The same readers over a JSON tree, for decoders of records that hold these.
std::expected<Uuid, JsonError> read_uuid(const JsonReader& reader, const JsonValue& value);
std::expected<UserInfo, JsonError> read_user_info(const JsonReader& reader, const JsonValue& value);
std::expected<Session, JsonError> read_session(const JsonReader& reader, const JsonValue& value);
std::expected<TokenPair, JsonError> read_token_pair(const JsonReader& reader,
                                                    const JsonValue& value);
std::expected<DeviceCert, JsonError> read_device_cert(const JsonReader& reader,
                                                      const JsonValue& value);
std::expected<RangeC, JsonError> read_range(const JsonReader& reader, const JsonValue& value);

}  // namespace parlaneo::desktop
