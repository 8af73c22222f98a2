// The device's long-lived X25519 key, kept owner-only in "device.key" as 64
// lowercase hexadecimal characters.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/identity.h"

namespace parlaneo::desktop {

// Reads "device.key" from the folder, or creates it when it is missing or holds
// no key. A file that exists but cannot be read is an error and stays as it is.
// Calls within the process are serialised, so two callers never create two keys.
std::expected<DeviceKey, std::error_code> load_or_create_device_key(
    const std::filesystem::path& folder);

// The same key made ready for handshakes; the raw bytes read are wiped. None when
// the key cannot be read or created.
std::optional<noise::StaticKey> load_or_create_static_key(const std::filesystem::path& folder);

}  // namespace parlaneo::desktop
