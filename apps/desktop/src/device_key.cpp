/*
 * Keeps a 32-byte key as 64 hex digits in a file and hands it out, making a random one when the
 * file is absent or its text does not parse. Other read errors are returned and leave the file
 * alone. One mutex spans reading, deciding and writing, so two threads that start together get the
 * same key.
 */
#include "device_key.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "parlaneo/platform/platform.h"
#include "config.h"
#include "strict_json.h"

namespace parlaneo::desktop {

namespace fs = std::filesystem;
namespace platform = parlaneo::platform;

namespace {

std::mutex key_mutex;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Blanks around the digits, such as a final newline, are dropped, and both letter cases pass.
// UTF-8 is checked first because the trimming works on Unicode characters.
std::optional<DeviceKey> parse_key(std::string_view text) {
  if (!utf8_is_valid(text)) return std::nullopt;
  text = trim_unicode_white_space(text);
  if (text.size() != 64) return std::nullopt;
  DeviceKey key{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      OPENSSL_cleanse(key.data(), key.size());
      return std::nullopt;
    }
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

}  // namespace

std::expected<DeviceKey, std::error_code> load_or_create_device_key(const fs::path& folder) {
  std::lock_guard lock(key_mutex);
  const fs::path path = folder / "device.key";

  auto content = platform::read_file(path);
  if (content) {
    auto key = parse_key(*content);
    OPENSSL_cleanse(content->data(), content->size());
    if (key) return *key;
  } else if (content.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(content.error());
  }

  DeviceKey key{};
  platform::fill_random(std::as_writable_bytes(std::span(key)));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (auto b : key) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A folder that could not be created shows up here as a failed write, so `ec` is not looked at.
  // The key is returned only once it is stored.
  auto written = platform::write_file_atomic(path, text, platform::FileProtection::owner_only);
  OPENSSL_cleanse(text.data(), text.size());
  if (!written) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(written.error());
  }
  return key;
}

}  // namespace parlaneo::desktop
