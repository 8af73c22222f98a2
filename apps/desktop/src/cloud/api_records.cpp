// The server's device list and upload status as records: pure readers and
// the device list's writer, apart from the requests that carry them.
#include <set>

#include "cloud/api.h"
#include "core/strict_json.h"

namespace parlaneo::desktop {

using nlohmann::json;

namespace {

// Parses one whole JSON text; a key that appears twice in one object, like any
// syntax fault or trailing text, makes it fail.
std::optional<json> parse_without_duplicates(std::string_view text) {
  // One key set for each object still open, innermost last. In {"a":1,"b":{"a":2}} the inner "a"
  // goes into its own set and is no duplicate.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::key:
        // insert reports false for a key already in the set: in {"a":1,"a":2} the second "a"
        // raises the flag.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
          duplicate = true;
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      default:
        break;
    }
    // Returning false would make the parser drop the value, so the watcher only takes notes and
    // the verdict waits until the end.
    return true;
  };
  // Nesting is tested on the raw text, so text that is too deep does not reach the parser.
  if (!json_nesting_within(text)) return std::nullopt;
  // The last argument turns exceptions off; a syntax fault then gives a discarded value.
  json value = json::parse(text.begin(), text.end(), watch, false);
  // The flag needs its own test because the library accepts repeated keys and would return a value
  // without complaint.
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}


// ---- Device list ------------------------------------------------------------

std::optional<std::string> text_of(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// There is no conversion: 0, 1 and "true" are refused.
std::optional<bool> bool_of(const json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::expected<DeviceInfoC, std::string> device_from_json(const json& v) {
  // Pointers into v, in the order of kNames, so the checks below serve both the array and the
  // object form. They are valid only while v lives.
  const json* fields[7] = {};
  static constexpr const char* kNames[7] = {"id",         "name",         "platform",  "online",
                                            "is_current", "last_seen_at", "created_at"};
  if (v.is_array()) {
    // The array form has no names, so position decides and the length must match exactly; even an
    // unknown last_seen_at needs its place, as null.
    if (v.size() != 7) return std::unexpected("a device array needs 7 values");
    for (int i = 0; i < 7; ++i) fields[i] = &v[i];
  } else if (v.is_object()) {
    // Unknown members are ignored, and an absent one leaves its pointer null for the check below.
    for (int i = 0; i < 7; ++i) {
      auto it = v.find(kNames[i]);
      if (it != v.end()) fields[i] = &*it;
    }
  } else {
    return std::unexpected("a device must be an object");
  }
  for (int i = 0; i < 7; ++i) {
    // Index 5 is last_seen_at, the one member that may be absent.
    if (!fields[i] && i != 5) return std::unexpected(std::string("missing field ") + kNames[i]);
  }
  DeviceInfoC device;
  auto id_text = text_of(*fields[0]);
  auto name = text_of(*fields[1]);
  auto platform = text_of(*fields[2]);
  auto online = bool_of(*fields[3]);
  auto is_current = bool_of(*fields[4]);
  auto created_at = text_of(*fields[6]);
  // One test covers the six required members, so the message does not tell which was wrong. A null
  // among them fails here too.
  if (!id_text || !name || !platform || !online || !is_current || !created_at) {
    return std::unexpected("a device member has the wrong type");
  }
  auto id = Uuid::parse(*id_text);
  if (!id) return std::unexpected(id.error());
  device.id = *id;
  device.name = std::move(*name);
  device.platform = std::move(*platform);
  device.online = *online;
  device.is_current = *is_current;
  // Absent and null both mean no value, while any other type than a string is an error and not
  // treated as absent.
  if (fields[5] && !fields[5]->is_null()) {
    auto seen = text_of(*fields[5]);
    if (!seen) return std::unexpected("last_seen_at has the wrong type");
    device.last_seen_at = std::move(*seen);
  }
  device.created_at = std::move(*created_at);
  return device;
}


}  // namespace

std::expected<std::vector<DeviceInfoC>, std::string> parse_device_list(std::string_view text) {
  auto value = parse_without_duplicates(text);
  if (!value) return std::unexpected("not one well-formed JSON value");
  if (!value->is_array()) return std::unexpected("the device list must be an array");
  std::vector<DeviceInfoC> devices;
  devices.reserve(value->size());
  // The first faulty device ends the reading with its error, and the devices already read are
  // discarded.
  for (const json& item : *value) {
    auto device = device_from_json(item);
    if (!device) return std::unexpected(std::move(device.error()));
    devices.push_back(std::move(*device));
  }
  return devices;
}

std::string write_device_list(const std::vector<DeviceInfoC>& devices) {
  // Started as an array so that an empty list is written as [] and not as null. The ordered type
  // keeps insertion order, where plain json would sort the keys and put created_at first.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json item;
    item["id"] = d.id.to_string();
    item["name"] = d.name;
    item["platform"] = d.platform;
    item["online"] = d.online;
    item["is_current"] = d.is_current;
    // An unknown time is written as null and not left out, so each item has the same seven
    // members.
    item["last_seen_at"] =
        d.last_seen_at ? nlohmann::ordered_json(*d.last_seen_at) : nlohmann::ordered_json(nullptr);
    item["created_at"] = d.created_at;
    out.push_back(std::move(item));
  }
  return json_text(out);
}

std::expected<UploadStatusC, std::string> parse_upload_status(std::string_view text) {
  auto value = parse_without_duplicates(text);
  if (!value) return std::unexpected("not one well-formed JSON value");
  if (!value->is_object()) return std::unexpected("the upload status must be an object");
  UploadStatusC status;
  auto file_id = value->find("file_id");
  auto uploaded = value->find("uploaded_bytes");
  auto quick = value->find("quick");
  auto missing = value->find("missing");
  if (file_id == value->end() || !file_id->is_string()) return std::unexpected("bad file_id");
  status.file_id = file_id->get<std::string>();
  // The parser stores whole numbers without a sign as unsigned, so 0 and 1024 pass while -1 and
  // 1024.0 are refused.
  if (uploaded == value->end() || !uploaded->is_number_unsigned()) {
    return std::unexpected("bad uploaded_bytes");
  }
  status.uploaded_bytes = uploaded->get<std::uint64_t>();
  // May be absent and then stays false, but a null is refused.
  if (quick != value->end()) {
    if (!quick->is_boolean()) return std::unexpected("bad quick");
    status.quick = quick->get<bool>();
  }
  // Required even when nothing is missing; the empty array says so.
  if (missing == value->end() || !missing->is_array()) return std::unexpected("bad missing");
  for (const json& r : *missing) {
    // The range reader takes text, so each element is written back to JSON first. One bad range
    // fails the whole status.
    auto range = parse_range(r.dump());
    if (!range) return std::unexpected(std::move(range.error()));
    status.missing.push_back(*range);
  }
  return status;
}

}  // namespace parlaneo::desktop
