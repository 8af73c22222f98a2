// The steps shared by the sign-in commands: the server address as the user
// typed it, the device object every sign-in request carries, turning the
// server's token pair into the signed-in state, and the QR image.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/identity.h"
#include "core/records.h"
#include "core/state.h"

namespace parlaneo::desktop {

// The platform this build reports to the server.
#ifdef _WIN32
inline constexpr const char* kDevicePlatform = "windows";
#else
inline constexpr const char* kDevicePlatform = "linux";
#endif

// White space removed at both ends, then every trailing "/".
std::string normalize_server_url(std::string_view url);

// The device key from the application-data folder, created when missing, made ready
// for handshakes.
std::optional<noise::StaticKey> load_device_key(const AppHandle& app);
// The device key's public key as 64 lowercase hexadecimal characters.
std::optional<std::string> device_pub_key_hex(const AppState& st);

// {"id", "name", "platform", "pub_key"} of this device.
nlohmann::json device_object(const ClientConfig& config, const std::optional<std::string>& pub_key);

// A direct identity that belongs to another account than `user` is dropped
// together with the CA key, and a LAN service running for it is stopped.
void forget_identity_of_other_account(AppState& st, const UserInfo& user);

// Puts the token pair's session into the state, stores it when `remember` is
// set (else removes any stored one) and keeps the direct identity when the
// certificate matches the device key. Starts no task and emits nothing.
awaitable<UserInfo> apply_login(AppStatePtr st, TokenPair pair, bool remember);

// The QR code of the text at level M as an SVG image; the error is the
// encoder's text.
std::expected<std::string, std::string> qr_svg(std::string_view text);

}  // namespace parlaneo::desktop
