/*
 * Loads, checks and writes the client's configuration. Loading either creates a file with a random
 * device id and the loopback address, or reads the existing text, checks its UTF-8, parses it and
 * fills in a blank device name. A file that exists but cannot be read or parsed is an error and is
 * left as it is, so the device id in it is not replaced. The build's server URL serves existing
 * files that lack the key, not new ones.
 */
#include "core/config.h"

#include <system_error>
#include <utility>

#include "parlaneo/platform/platform.h"

#ifndef PARLANEO_DEFAULT_SERVER_URL
#error "PARLANEO_DEFAULT_SERVER_URL must be defined by the build"
#endif

namespace parlaneo::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackDeviceName = "我的设备";
constexpr std::string_view kConfigFile = "config.json";

// An I/O error as the user sees it: the system's text and its number.
std::string io_error_text(const std::error_code& ec) {
  // Only these two categories carry system error numbers, so ENOENT reads "No such file or
  // directory (os error 2)" on Linux, while other categories show their text alone.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The code point of the well-formed UTF-8 sequence `bytes`, or nothing.
std::optional<std::uint32_t> code_point(std::string_view bytes) {
  // The whole view must be valid, but it may still hold several characters: two ASCII letters
  // would reach the two-byte case. Callers therefore pass the bytes of a single sequence.
  if (bytes.empty() || !utf8_is_valid(bytes)) return std::nullopt;
  const auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  switch (bytes.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      // The ideographic space, E3 80 80, gives 3 << 12 with both lower parts 0, which is 0x3000.
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default:
      return std::nullopt;
  }
}

// Trusts the lead byte alone. A stray continuation byte such as 0x80 yields 2, and `code_point`
// then rejects the slice as invalid.
std::size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

// The order matters: `read_config` receives a field's position in this table, 0 to 2, and picks
// the member to fill by it.
constexpr FieldSpec kConfigFields[] = {
    {"server_url", FieldPresence::defaulted},
    {"device_id", FieldPresence::required},
    {"device_name", FieldPresence::required},
};
constexpr RecordShape kConfigShape{"ClientConfig", kConfigFields, false};

std::expected<ClientConfig, JsonError> read_config(const JsonReader& reader,
                                                   const JsonValue& value) {
  ClientConfig out;
  // Set before the record is read, so that a file without `server_url` keeps this value and one
  // with the key overwrites it.
  out.server_url = std::string(default_server_url());
  auto done = reader.record(value, kConfigShape,
                            [&](const JsonReader& r, std::size_t field,
                                const JsonValue& v) -> std::expected<void, JsonError> {
                              if (field == 1) {
                                auto id = read_uuid(r, v);
                                if (!id) return std::unexpected(std::move(id.error()));
                                out.device_id = *id;
                                return {};
                              }
                              auto text = r.string(v);
                              if (!text) return std::unexpected(std::move(text.error()));
                              (field == 0 ? out.server_url : out.device_name) = std::move(*text);
                              return {};
                            });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace

std::string_view default_server_url() { return PARLANEO_DEFAULT_SERVER_URL; }

// Works on whole code points, since cutting single bytes could split a character. Malformed bytes
// at an end stop the trimming there and stay in the result, which is a view into the caller's
// text.
std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(text.front()));
    // A sequence cut short by the end of the text cannot be white space.
    if (len > text.size()) break;
    const auto cp = code_point(text.substr(0, len));
    if (!cp || !is_white_space(*cp)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Steps back over continuation bytes to the lead byte, looking at four bytes at most, the
    // longest UTF-8 sequence. For "a" followed by E3 80 80, `start` goes from 3 to 1 and three
    // bytes are removed.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto cp = code_point(text.substr(start));
    if (!cp || !is_white_space(*cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string device_name_or_fallback(const std::optional<std::string>& host_name) {
  if (!host_name || host_name->empty() || !utf8_is_valid(*host_name)) {
    return std::string(kFallbackDeviceName);
  }
  return *host_name;
}

std::string default_device_name() { return device_name_or_fallback(platform::host_name()); }

std::string serialize_config(const ClientConfig& config) {
  std::string out = "{\n  \"server_url\": ";
  append_json_string(out, config.server_url);
  out += ",\n  \"device_id\": ";
  append_json_string(out, config.device_id.to_string());
  out += ",\n  \"device_name\": ";
  append_json_string(out, config.device_name);
  out += "\n}";
  return out;
}

std::expected<ClientConfig, JsonError> parse_config(std::string_view text) {
  return read_json_text(text, read_config);
}

std::expected<void, std::string> save_config(const fs::path& folder, const ClientConfig& config) {
  (void)platform::create_folders_durably(folder, platform::FileProtection::owner_only);
  // The result of creating the folder is ignored above because a folder that is still missing
  // makes this write fail, and that error is the one reported.
  auto written = platform::write_file_atomic(folder / kConfigFile, serialize_config(config),
                                             platform::FileProtection::plain);
  if (!written) return std::unexpected(io_error_text(written.error()));
  return {};
}

std::expected<ClientConfig, ConfigError> load_or_create_config(const fs::path& folder) {
  const fs::path path = folder / kConfigFile;
  const std::string shown = path.string();

  // Only a file that is not there is created anew; any other failure to look
  // at it (a folder we may not search, say) stops the load.
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as present and is not
  // replaced by a new configuration.
  const fs::file_status status = fs::symlink_status(path, ec);
  // Tested before `ec`, which may also be set when the file is merely missing.
  if (status.type() == fs::file_type::not_found) {
    ClientConfig config{std::string(kLoopbackServerUrl), Uuid::random_v4(), default_device_name()};
    // A configuration that could not be saved is not handed out: its random id would be lost at
    // the next start.
    if (auto saved = save_config(folder, config); !saved) {
      return std::unexpected(ConfigError{shown, std::move(saved.error())});
    }
    return config;
  }
  if (ec) return std::unexpected(ConfigError{shown, io_error_text(ec)});

  auto text = platform::read_file(path);
  if (!text) return std::unexpected(ConfigError{shown, io_error_text(text.error())});
  if (!utf8_is_valid(*text)) {
    return std::unexpected(ConfigError{shown, "stream did not contain valid UTF-8"});
  }
  auto config = parse_config(*text);
  if (!config) {
    return std::unexpected(ConfigError{"解析 " + shown + " 失败", config.error().text()});
  }
  // The replacement is not written back, so a blank name in the file is filled from the current
  // host name at each load.
  if (trim_unicode_white_space(config->device_name).empty()) {
    config->device_name = default_device_name();
  }
  return std::move(*config);
}

}  // namespace parlaneo::desktop
