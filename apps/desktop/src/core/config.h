// The client's own configuration: the cloud server's address, this device's id
// and display name, kept in "config.json" in the application-data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"

namespace parlaneo::desktop {

struct ClientConfig {
  std::string server_url;
  Uuid device_id;
  std::string device_name;
  bool operator==(const ClientConfig&) const = default;
};

// A failure to load or create the configuration: what was being done (the
// file's path, or "解析 {path} 失败" for a file that does not parse) and why.
struct ConfigError {
  std::string context;
  std::string error;
};

// The server URL used when the file has no `server_url` (a setting of the build).
std::string_view default_server_url();

// The server URL of a new configuration: plain HTTP on the loopback address.
inline constexpr std::string_view kLoopbackServerUrl = "http://127.0.0.1:8080";

// The computer's host name, else "我的设备".
std::string default_device_name();
// The same rule for a given host name (nothing, empty or not UTF-8 gives the fallback).
std::string device_name_or_fallback(const std::optional<std::string>& host_name);

// Loads "config.json" from the folder, or writes a new one when it does not
// exist. A blank device name is replaced in memory by `default_device_name`.
std::expected<ClientConfig, ConfigError> load_or_create_config(const std::filesystem::path& folder);

// Rewrites "config.json" in the folder (created when missing) with the three keys.
std::expected<void, std::string> save_config(const std::filesystem::path& folder,
                                             const ClientConfig& config);

// The file's bytes: indented by two spaces, no final line break.
std::string serialize_config(const ClientConfig& config);

// Reads the file's text strictly: unknown keys skipped, repeated keys, missing
// `device_id` / `device_name`, wrong types and trailing content rejected;
// a missing `server_url` takes `default_server_url`.
std::expected<ClientConfig, JsonError> parse_config(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace parlaneo::desktop
