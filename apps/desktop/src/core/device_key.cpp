/*
 * Keeps the device's private key as hex text in "device.key" and turns it into a static key for
 * the Noise code. A stored key is reused; a missing file, or one whose text is not a key, leads to
 * a new random key that is saved before it is returned.
 */
#include "core/device_key.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/strict_json.h"
#include "parlaneo/common/hex.h"
#include "parlaneo/platform/platform.h"

namespace parlaneo::desktop {

namespace fs = std::filesystem;
namespace platform = parlaneo::platform;

namespace {

// Held from the read to the write: two threads that both found no file would otherwise create
// different keys, and one would keep a key that the file does not hold.
std::mutex key_mutex;

std::optional<DeviceKey> parse_key(std::string_view text) {
  if (!utf8_is_valid(text)) return std::nullopt;
  auto bytes = common::from_hex(trim_unicode_white_space(text));
  if (!bytes) return std::nullopt;
  std::optional<DeviceKey> key;
  // 64 hex digits give 32 bytes; 62 give 31 and no key.
  if (bytes->size() == 32) {
    key.emplace();
    std::copy(bytes->begin(), bytes->end(), key->begin());
  }
  // Wipes the decoded bytes for a wrong length too.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

}  // namespace

std::expected<DeviceKey, std::error_code> load_or_create_device_key(const fs::path& folder) {
  std::lock_guard lock(key_mutex);
  const fs::path path = folder / "device.key";

  // The key file holds 64 hex digits; anything far larger is not a key file.
  auto content = platform::read_file(path, 64 * 1024);
  if (content) {
    auto key = parse_key(*content);
    OPENSSL_cleanse(content->data(), content->size());
    if (key) return *key;
  } else if (content.error() != std::errc::no_such_file_or_directory) {
    // Other read errors stop here, so that a key that is present but unreadable is not
    // overwritten.
    return std::unexpected(content.error());
  }

  DeviceKey key{};
  platform::fill_random(std::as_writable_bytes(std::span(key)));
  std::string text = common::to_hex(key);
  (void)platform::create_folders_durably(folder, platform::FileProtection::owner_only);
  auto written = platform::write_file_atomic(path, text, platform::FileProtection::owner_only);
  OPENSSL_cleanse(text.data(), text.size());
  if (!written) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(written.error());
  }
  return key;
}

// Both a storage error and a key that `from_private` refuses come back as nothing, without the
// reason.
std::optional<noise::StaticKey> load_or_create_static_key(const fs::path& folder) {
  auto raw = load_or_create_device_key(folder);
  if (!raw) return std::nullopt;
  auto key = noise::StaticKey::from_private(*raw);
  OPENSSL_cleanse(raw->data(), raw->size());
  if (!key) return std::nullopt;
  return std::move(*key);
}

}  // namespace parlaneo::desktop
