/*
 * Converts accounts, sessions, device certificates, ranges and UUIDs between JSON and C++ records.
 * The serialize functions append text piece by piece, so the order of their statements is the
 * order of the fields. For reading, a table names a record's fields; the JSON reader calls back
 * with a field's index and value, and the callback converts and stores it. Tables and callbacks
 * must therefore change together. The outermost parse functions run such a reader on a text or on
 * a JSON value and reduce its error to plain text.
 */
#include "core/records.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "parlaneo/common/utf8.h"

namespace parlaneo::desktop {

namespace {

// Gives 0 to 15, or -1 for any other character, which callers test before they use the value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds A-Z only, whatever the locale; other bytes must be equal as they are.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char x = a[k];
    char y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr std::string_view kUrnPrefix = "urn:uuid:";

// 32 hexadecimal digits.
std::optional<Uuid> parse_simple(std::string_view text) {
  // The caller must pass at least 32 characters, since the indexes are not checked here. Each pair
  // makes one byte: "ab" gives 10 * 16 + 11 = 171.
  Uuid out;
  for (std::size_t k = 0; k < 16; ++k) {
    const int hi = hex_digit(text[2 * k]);
    const int lo = hex_digit(text[2 * k + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[k] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// 36 characters, 8-4-4-4-12.
std::optional<Uuid> parse_hyphenated(std::string_view text) {
  // These four positions end the groups of 8, 4, 4 and 4 digits. The caller has made sure of the
  // 36 characters they index into.
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  std::string digits;
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  // The four required hyphens leave 32 of 36 characters. A further hyphen elsewhere leaves fewer,
  // which must be caught before parse_simple indexes the text.
  if (digits.size() != 32) return std::nullopt;
  return parse_simple(digits);
}

// Why a text is no UUID, in the words of Rust's uuid crate.
std::string describe_uuid_fault(std::string_view input) {
  // Runs only after Uuid::parse has failed, and looks for the first reason in a fixed order:
  // encoding, characters, total length, number of groups, length of a group. The UTF-8 check has
  // to come first, because the loop below trusts lead bytes to tell the length of a character.
  if (!utf8_is_valid(input)) return "non-UTF8 input";
  std::string_view body = input;
  // The length of the stripped wrapper, added back so that a reported position counts from the
  // start of the whole input.
  std::size_t offset = 0;
  // Stays true only without braces or prefix; the message about a length of 32 applies to that
  // form alone.
  bool simple = true;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.size() >= kUrnPrefix.size() &&
             equals_ignoring_ascii_case(input.substr(0, kUrnPrefix.size()), kUrnPrefix)) {
    body = input.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
    simple = false;
  }

  std::size_t hyphens = 0;
  // Holds the offsets of the first four hyphens. Further ones are only counted, and the group
  // count then reports them.
  std::array<std::size_t, 4> bounds{};
  for (std::size_t index = 0; index < body.size();) {
    const auto lead = static_cast<unsigned char>(body[index]);
    // Takes the whole character, so that the message never quotes a part of one.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (body[index] == '-') {
      if (hyphens < 4) bounds[hyphens] = index;
      ++hyphens;
    } else if (len > 1 || hex_digit(body[index]) < 0) {
      // Positions count bytes from 1. In "{g}" the "g" has index 0 in the body and offset 1, so it
      // is reported at 2.
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by "
             "[0-9a-fA-F-], found `" +
             std::string(body.substr(index, len)) + "` at " + std::to_string(index + offset + 1);
    }
    index += len;
  }

  // Valid digits of length 32 would have parsed, so the length must be at fault here. A text in
  // braces without hyphens goes on to the group count instead, which finds 1.
  if (hyphens == 0 && simple) {
    return "invalid length: expected length 32 for simple format, found " +
           std::to_string(input.size());
  }
  // Groups are one more than hyphens: three hyphens report 4 groups found.
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  // Each start is the previous start plus that group's length plus one hyphen: 0 + 8 + 1 = 9, then
  // 9 + 4 + 1 = 14.
  constexpr std::array<std::size_t, 5> kStarts{0, 9, 14, 19, 24};
  constexpr std::array<std::size_t, 5> kLengths{8, 4, 4, 4, 12};
  for (std::size_t group = 0; group < 4; ++group) {
    // A group's hyphen must stand right before the next start. "1234567-..." has its first hyphen
    // at 7 instead of 8, so group 0 reports 7 found. As the groups before it have already been
    // found right, the hyphen cannot lie before this group's start and the subtraction below
    // cannot wrap.
    if (bounds[group] != kStarts[group + 1] - 1) {
      return "invalid group length in group " + std::to_string(group) + ": expected " +
             std::to_string(kLengths[group]) + ", found " +
             std::to_string(bounds[group] - kStarts[group]);
    }
  }
  // The fourth hyphen is now known to stand at 23, so the rest is the last group: a body of 35
  // characters reports 35 - 24 = 11.
  if (body.size() >= kStarts[4] && body.size() != 36) {
    return "invalid group length in group 4: expected 12, found " +
           std::to_string(body.size() - kStarts[4]);
  }
  return "failed to parse a UUID";
}

// Stores a read value or passes its error on, so that each callback case is a single expression.
// On an error the target keeps its old value.
template <class T>
std::expected<void, JsonError> assign(T& target, std::expected<T, JsonError> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

// Gives the string reader the plain function form that JsonReader::optional is called with.
std::expected<std::string, JsonError> read_text_field(const JsonReader& r, const JsonValue& v) {
  return r.string(v);
}

// The position in this table is the index that the switch in read_user_info receives: id is 0,
// created_at is 4. A field put in the middle shifts every case behind it.
constexpr FieldSpec kUserInfoFields[] = {
    {"id", FieldPresence::required},           {"email", FieldPresence::required},
    {"display_name", FieldPresence::optional}, {"verified", FieldPresence::required},
    {"created_at", FieldPresence::required},
};
constexpr RecordShape kUserInfoShape{"UserInfo", kUserInfoFields};

// Shared by Session and TokenPair; the shapes differ only in the record name. The order matches
// the cases of read_session_like.
constexpr FieldSpec kSessionFields[] = {
    {"access_token", FieldPresence::required}, {"refresh_token", FieldPresence::required},
    {"user", FieldPresence::required},         {"ca_pub", FieldPresence::defaulted},
    {"device_cert", FieldPresence::defaulted},
};
constexpr RecordShape kSessionShape{"Session", kSessionFields};
constexpr RecordShape kTokenPairShape{"TokenPair", kSessionFields};

// The certificate's own field is `sig`; its body's fields stand beside it.
constexpr FieldSpec kDeviceCertFields[] = {{"sig", FieldPresence::required}};
// These are numbered on from the certificate's own field: sig is 0, device_id is 1 and issued_at
// is 5.
constexpr FieldSpec kDeviceCertBodyFields[] = {
    {"device_id", FieldPresence::required}, {"user_id", FieldPresence::required},
    {"name", FieldPresence::required},      {"pub_key", FieldPresence::required},
    {"issued_at", FieldPresence::required},
};
constexpr RecordShape kDeviceCertShape{"DeviceCert", kDeviceCertFields, false,
                                       kDeviceCertBodyFields};

constexpr FieldSpec kRangeFields[] = {
    {"start", FieldPresence::required},
    {"end", FieldPresence::required},
};
constexpr RecordShape kRangeShape{"RangeC", kRangeFields};

// Session and TokenPair share their fields and their form.
template <class Record>
std::expected<Record, JsonError> read_session_like(const JsonReader& reader, const JsonValue& value,
                                                   const RecordShape& shape) {
  // Any Record with these five members fits. It is returned only when the whole record was read,
  // so a caller never sees a half-filled one.
  Record out;
  auto done = reader.record(value, shape,
                            [&](const JsonReader& r, std::size_t field,
                                const JsonValue& v) -> std::expected<void, JsonError> {
                              switch (field) {
                                case 0:
                                  return assign(out.access_token, r.string(v));
                                case 1:
                                  return assign(out.refresh_token, r.string(v));
                                case 2:
                                  return assign(out.user, read_user_info(r, v));
                                case 3:
                                  return assign(out.ca_pub, r.optional(v, read_text_field));
                                // The last field of the table falls to the default. A field added
                                // behind it needs device_cert to get a case of its own first.
                                default:
                                  return assign(out.device_cert, r.optional(v, read_device_cert));
                              }
                            });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

template <class T>
std::expected<T, std::string> as_text(std::expected<T, JsonError> result) {
  // Callers of the parse functions get only the message, not the JsonError itself.
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}

// An absent value is written as null, so the key before it must be written in either case.
void append_optional(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    append_json_string(out, *value);
  } else {
    out += "null";
  }
}

// Appends to the text, so the same code serves a lone account and the one nested in a session.
void append_user_info(std::string& out, const UserInfo& user) {
  out += "{\"id\":";
  append_json_string(out, user.id.to_string());
  out += ",\"email\":";
  append_json_string(out, user.email);
  out += ",\"display_name\":";
  append_optional(out, user.display_name);
  out += ",\"verified\":";
  out += user.verified ? "true" : "false";
  out += ",\"created_at\":";
  append_json_string(out, user.created_at);
  out += '}';
}

// The fields of the body are written beside sig in one flat object, the form kDeviceCertShape
// reads.
void append_device_cert(std::string& out, const DeviceCert& cert) {
  out += "{\"device_id\":";
  append_json_string(out, cert.body.device_id);
  out += ",\"user_id\":";
  append_json_string(out, cert.body.user_id);
  out += ",\"name\":";
  append_json_string(out, cert.body.name);
  out += ",\"pub_key\":";
  append_json_string(out, cert.body.pub_key);
  out += ",\"issued_at\":";
  out += std::to_string(cert.body.issued_at);
  out += ",\"sig\":";
  append_json_string(out, cert.sig);
  out += '}';
}

}  // namespace

// ---- Uuid -------------------------------------------------------------------

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t k = 0; k < 16; ++k) {
    // Two digits a byte put the hyphens behind 8, 12, 16 and 20 digits, which gives 8-4-4-4-12 and
    // 36 characters in all.
    if (k == 4 || k == 6 || k == 8 || k == 10) out.push_back('-');
    out.push_back(kHex[bytes[k] >> 4]);
    out.push_back(kHex[bytes[k] & 0xF]);
  }
  return out;
}

// The length alone selects the form: 32 plain, 36 hyphenated, 38 in braces (36 + 2), 45 with the
// prefix (9 + 36). This also guarantees the sizes that the two helpers index without checks.
// Digits may be in either case, while to_string writes lower case.
std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::optional<Uuid> parsed;
  if (text.size() == 32) {
    parsed = parse_simple(text);
  } else if (text.size() == 36) {
    parsed = parse_hyphenated(text);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    parsed = parse_hyphenated(text.substr(1, 36));
  } else if (text.size() == 45 &&
             equals_ignoring_ascii_case(text.substr(0, kUrnPrefix.size()), kUrnPrefix)) {
    parsed = parse_hyphenated(text.substr(kUrnPrefix.size()));
  }
  if (parsed) return *parsed;
  return std::unexpected(describe_uuid_fault(text));
}

Uuid Uuid::random_v4() {
  Uuid out;
  // Only a result of 1 means the bytes were filled. Throwing keeps an all-zero or partly filled id
  // from being used as a unique one.
  if (RAND_bytes(out.bytes.data(), static_cast<int>(out.bytes.size())) != 1) {
    throw std::runtime_error("the random source failed");
  }
  // Sets the high four bits to version 4 and keeps the random low ones: 0xAB becomes 0x4B.
  out.bytes[6] = static_cast<std::uint8_t>((out.bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits to binary 10, the standard UUID variant: 0xFF becomes 0xBF.
  out.bytes[8] = static_cast<std::uint8_t>((out.bytes[8] & 0x3F) | 0x80);
  return out;
}

// ---- writers ----------------------------------------------------------------

std::string serialize_user_info(const UserInfo& user) {
  std::string out;
  append_user_info(out, user);
  return out;
}

// The keys are those of kSessionFields, which deserialize_session reads; a key renamed here must
// be renamed there too. The text holds both tokens in the clear.
std::string serialize_session(const Session& session) {
  std::string out = "{\"access_token\":";
  append_json_string(out, session.access_token);
  out += ",\"refresh_token\":";
  append_json_string(out, session.refresh_token);
  out += ",\"user\":";
  append_user_info(out, session.user);
  out += ",\"ca_pub\":";
  append_optional(out, session.ca_pub);
  out += ",\"device_cert\":";
  if (session.device_cert) {
    append_device_cert(out, *session.device_cert);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::string serialize_device_cert(const DeviceCert& cert) {
  std::string out;
  append_device_cert(out, cert);
  return out;
}

// This is a bare member without braces, for a caller to place inside an object it writes itself.
std::string serialize_id_field(const Uuid& id) {
  std::string out = "\"id\":";
  append_json_string(out, id.to_string());
  return out;
}

nlohmann::ordered_json user_info_json(const UserInfo& user) {
  // The ordered type keeps the keys in the order they are inserted, where the plain json type
  // would sort them by name. Texts pass through utf8_lossy here, unlike in serialize_user_info.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = user.id.to_string();
  out["email"] = common::utf8_lossy(user.email);
  out["display_name"] = user.display_name
                            ? nlohmann::ordered_json(common::utf8_lossy(*user.display_name))
                            : nlohmann::ordered_json(nullptr);
  out["verified"] = user.verified;
  out["created_at"] = common::utf8_lossy(user.created_at);
  return out;
}

// ---- readers ----------------------------------------------------------------

std::expected<Uuid, JsonError> read_uuid(const JsonReader& reader, const JsonValue& value) {
  // Two failures are told apart: a value that is no string fails here, and a string that is no
  // UUID fails below with the reason from Uuid::parse.
  auto text = reader.string(value, "a UUID string");
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = Uuid::parse(*text);
  if (!parsed)
    return std::unexpected(reader.custom_after(value, "UUID parsing failed: " + parsed.error()));
  return *parsed;
}

std::expected<UserInfo, JsonError> read_user_info(const JsonReader& reader,
                                                  const JsonValue& value) {
  // Filled field by field through the callback; the first failing field gives the error, and the
  // partial record is dropped.
  UserInfo out;
  auto done = reader.record(value, kUserInfoShape,
                            [&](const JsonReader& r, std::size_t field,
                                const JsonValue& v) -> std::expected<void, JsonError> {
                              switch (field) {
                                case 0:
                                  return assign(out.id, read_uuid(r, v));
                                case 1:
                                  return assign(out.email, r.string(v));
                                case 2:
                                  return assign(out.display_name, r.optional(v, read_text_field));
                                case 3:
                                  return assign(out.verified, r.boolean(v));
                                default:
                                  return assign(out.created_at, r.string(v));
                              }
                            });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<Session, JsonError> read_session(const JsonReader& reader, const JsonValue& value) {
  return read_session_like<Session>(reader, value, kSessionShape);
}

std::expected<TokenPair, JsonError> read_token_pair(const JsonReader& reader,
                                                    const JsonValue& value) {
  return read_session_like<TokenPair>(reader, value, kTokenPairShape);
}

std::expected<DeviceCert, JsonError> read_device_cert(const JsonReader& reader,
                                                      const JsonValue& value) {
  DeviceCert out;
  auto done = reader.record(value, kDeviceCertShape,
                            [&](const JsonReader& r, std::size_t field,
                                const JsonValue& v) -> std::expected<void, JsonError> {
                              // The record's own field comes first, so case 0 is sig and the cases
                              // from 1 on fill the body.
                              switch (field) {
                                case 0:
                                  return assign(out.sig, r.string(v));
                                case 1:
                                  return assign(out.body.device_id, r.string(v));
                                case 2:
                                  return assign(out.body.user_id, r.string(v));
                                case 3:
                                  return assign(out.body.name, r.string(v));
                                case 4:
                                  return assign(out.body.pub_key, r.string(v));
                                default:
                                  return assign(out.body.issued_at, r.i64(v));
                              }
                            });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<RangeC, JsonError> read_range(const JsonReader& reader, const JsonValue& value) {
  RangeC out;
  auto done = reader.record(value, kRangeShape,
                            [&](const JsonReader& r, std::size_t field,
                                const JsonValue& v) -> std::expected<void, JsonError> {
                              // The callback serves the two fields of kRangeFields, so any index
                              // but 0 is the end. Their order is not compared here: a start beyond
                              // the end is read as it stands.
                              if (field == 0) return assign(out.start, r.u64(v));
                              return assign(out.end, r.u64(v));
                            });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<Session, std::string> deserialize_session(std::string_view text) {
  return as_text(read_json_text(text, read_session));
}

std::expected<TokenPair, std::string> parse_token_pair(std::string_view text) {
  return as_text(read_json_text(text, read_token_pair));
}

// For a value that is already parsed. It uses the same record reader as parse_token_pair, so both
// entries ask for the same fields.
std::expected<TokenPair, std::string> token_pair_from_json(const nlohmann::json& value) {
  return as_text(read_json_value(value, read_token_pair));
}

std::expected<UserInfo, std::string> parse_user_info(std::string_view text) {
  return as_text(read_json_text(text, read_user_info));
}

std::expected<DeviceCert, std::string> parse_device_cert(std::string_view text) {
  return as_text(read_json_text(text, read_device_cert));
}

std::expected<RangeC, std::string> parse_range(std::string_view text) {
  return as_text(read_json_text(text, read_range));
}

}  // namespace parlaneo::desktop
