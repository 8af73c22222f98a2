/*
 * Converts the text of the notification channel to typed messages and typed client messages to
 * JSON text. Decoding first parses the whole document, then finds the tag in either the object or
 * the array form, and finally lets the tag choose the record to read. Field tables and the
 * switches that fill the structs are linked by position, and so are the state names and their
 * enum, so each pair has to change together. Errors travel up as JsonError and become plain text
 * only at the outer function.
 */
#include "notify/ws_messages.h"

#include <array>
#include <functional>
#include <span>

#include "core/strict_json.h"

namespace parlaneo::desktop {

namespace {

// The order must match TransferState, because the position serves as the enum value when reading
// and as the index when writing.
constexpr std::array<std::string_view, 4> kStateNames = {"pending", "notified", "downloading",
                                                         "delivered"};

// In these tables a field's position is the index its reader's switch receives, and also its place
// in the array form. Moving an entry without its case would put values into the wrong members.
constexpr FieldSpec kDeviceOnlineFields[] = {{"device_id"}, {"name"}, {"platform"}};
constexpr FieldSpec kDeviceOfflineFields[] = {{"device_id"}};
constexpr FieldSpec kNewTransferFields[] = {
    {"transfer_id"}, {"file_id"}, {"file_name"},
    {"size"},        {"sha256"},  {"sender_device_name", FieldPresence::optional},
    {"created_at"}};
constexpr FieldSpec kTransferUpdatedFields[] = {
    {"transfer_id"}, {"device_id", FieldPresence::optional}, {"state"}};

using Done = std::expected<void, JsonError>;

// Stores a value that was read or passes its error on; on an error the target keeps what it had.
template <class T>
Done assign(T& target, std::expected<T, JsonError> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

std::expected<std::string, JsonError> read_string(const JsonReader& r, const JsonValue& v) {
  return r.string(v);
}

// An optional field that is absent leaves the target at its default, which is empty.
Done assign_optional(std::optional<std::string>& target, const JsonReader& r, const JsonValue& v) {
  auto value = r.optional(v, read_string);
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

std::expected<TransferState, JsonError> read_state(const JsonReader& r, const JsonValue& v) {
  if (v.kind != JsonKind::string) return std::unexpected(r.invalid_type(v, "a transfer state"));
  // The index found is the enum value: "downloading" stands at 2 and gives
  // TransferState::downloading. The comparison is exact, so "Pending" is refused as an invalid
  // value, whereas a number is already refused above as a wrong type.
  for (std::size_t k = 0; k < kStateNames.size(); ++k) {
    if (v.string == kStateNames[k]) return static_cast<TransferState>(k);
  }
  return std::unexpected(r.invalid_value(v, "a transfer state"));
}

// Reads the fields of the kind named by `tag` out of `body` (the object, or the
// array without its tag element).
std::expected<ServerMsg, JsonError> read_variant(const JsonReader& reader, const JsonValue& body,
                                                 std::string_view tag) {
  // Binds the body and the record's name, so that each kind supplies just its field table and a
  // callback that stores one field by its index. The callback's error becomes the error of the
  // record.
  const auto read_record = [&](std::string_view name, std::span<const FieldSpec> fields,
                               const FieldReader& read) {
    return reader.record(body, RecordShape{name, fields}, read);
  };
  if (tag == "pong") {
    // Pong has no fields, yet its body still passes through the record reader, so the reader's
    // rules hold for it too.
    auto done = read_record(
        "Pong", {}, [](const JsonReader&, std::size_t, const JsonValue&) { return Done{}; });
    if (!done) return std::unexpected(std::move(done.error()));
    return Pong{};
  }
  if (tag == "device_online") {
    DeviceOnline out;
    auto done = read_record("DeviceOnline", kDeviceOnlineFields,
                            [&](const JsonReader& r, std::size_t field, const JsonValue& v) {
                              // The cases follow kDeviceOnlineFields, with the last field,
                              // "platform", as the default. A field added to the table needs a
                              // case of its own or it would land there.
                              switch (field) {
                                case 0:
                                  return assign(out.device_id, r.string(v));
                                case 1:
                                  return assign(out.name, r.string(v));
                                default:
                                  return assign(out.platform, r.string(v));
                              }
                            });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
  }
  if (tag == "device_offline") {
    DeviceOffline out;
    auto done = read_record("DeviceOffline", kDeviceOfflineFields,
                            [&](const JsonReader& r, std::size_t, const JsonValue& v) {
                              return assign(out.device_id, r.string(v));
                            });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
  }
  if (tag == "new_transfer") {
    NewTransfer out;
    auto done = read_record("NewTransfer", kNewTransferFields,
                            [&](const JsonReader& r, std::size_t field, const JsonValue& v) {
                              // The size is read as unsigned and the creation time as signed
                              // 64-bit, matching the members. Index 6, "created_at", is the
                              // default case.
                              switch (field) {
                                case 0:
                                  return assign(out.transfer_id, r.string(v));
                                case 1:
                                  return assign(out.file_id, r.string(v));
                                case 2:
                                  return assign(out.file_name, r.string(v));
                                case 3:
                                  return assign(out.size, r.u64(v));
                                case 4:
                                  return assign(out.sha256, r.string(v));
                                case 5:
                                  return assign_optional(out.sender_device_name, r, v);
                                default:
                                  return assign(out.created_at, r.i64(v));
                              }
                            });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
  }
  if (tag == "transfer_updated") {
    TransferUpdated out;
    auto done = read_record("TransferUpdated", kTransferUpdatedFields,
                            [&](const JsonReader& r, std::size_t field, const JsonValue& v) {
                              switch (field) {
                                case 0:
                                  return assign(out.transfer_id, r.string(v));
                                case 1:
                                  return assign_optional(out.device_id, r, v);
                                default:
                                  return assign(out.state, read_state(r, v));
                              }
                            });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
  }
  // An unknown kind is an error here, but the read loop merely skips such a message, so a kind
  // this client does not know leaves the channel open.
  return std::unexpected(JsonError{"unknown variant `" + std::string(tag) + "`", std::nullopt});
}

std::expected<std::string, JsonError> read_tag(const JsonReader& reader, const JsonValue& value) {
  if (value.kind != JsonKind::string) return std::unexpected(reader.invalid_type(value, "a tag"));
  return value.string;
}

}  // namespace

// The value is used as an index without a range check, so it must be one of the four declared
// states.
std::string_view transfer_state_name(TransferState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::expected<ServerMsg, std::string> decode_server_msg(std::string_view text) {
  const JsonDocument document = parse_json_document(text);
  const JsonReader reader(document);
  // Bad syntax anywhere, trailing characters included, rejects the whole text.
  if (document.fault) return std::unexpected(reader.syntax_error().text());
  const JsonValue& root = document.root;

  // Starts out holding a Pong, the variant's first alternative; each branch below either assigns
  // it or returns, so that default is never handed out.
  std::expected<ServerMsg, JsonError> result;
  if (root.kind == JsonKind::object) {
    const JsonValue* tag = nullptr;
    // All members are visited, so "type" may stand anywhere in the object and a second one is
    // found. Two are refused even if their values are equal.
    for (const JsonMember& member : root.members) {
      if (member.key != "type") continue;
      if (tag) return std::unexpected(std::string("duplicate field `type`"));
      tag = &member.value;
    }
    if (!tag) return std::unexpected(std::string("missing field `type`"));
    auto name = read_tag(reader, *tag);
    if (!name) return std::unexpected(name.error().text());
    // The object is passed on with its "type" member still inside; no field table lists it, so it
    // counts as an unknown member and is skipped.
    result = read_variant(reader, root, *name);
  } else if (root.kind == JsonKind::array) {
    if (root.items.empty()) return std::unexpected(std::string("missing tag"));
    auto name = read_tag(reader, root.items.front());
    if (!name) return std::unexpected(name.error().text());
    // The document is const, so a copy is cut down. Removing the tag moves the fields to index 0:
    // ["device_offline","d1"] becomes ["d1"], whose only element is "device_id".
    JsonValue fields = root;
    fields.items.erase(fields.items.begin());
    result = read_variant(reader, fields, *name);
  } else {
    return std::unexpected(reader.invalid_type(root, "internally tagged enum ServerMsg").text());
  }
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}

std::string encode_ws_client_msg(const ClientMsg& msg) {
  if (std::holds_alternative<Ping>(msg)) return R"({"type":"ping"})";
  std::string out = R"({"type":"ack","transfer_id":)";
  // Any message that is not a Ping is taken to be an Ack; a third alternative in ClientMsg would
  // make std::get throw here. The call writes the surrounding quotes as well as the text.
  append_json_string(out, std::get<Ack>(msg).transfer_id);
  out.push_back('}');
  return out;
}

}  // namespace parlaneo::desktop
