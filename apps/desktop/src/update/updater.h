// Self-update: the check for a newer release at the server's update endpoint,
// the minisign signature check of a package against the build's public key,
// and the installation of the package over the running program followed by a
// restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/state.h"

namespace parlaneo::net {
class HttpClient;
}

namespace parlaneo::desktop {

// How the updater works. The program uses default_updater_options(); tests
// replace parts of it.
struct UpdaterOptions {
  std::chrono::milliseconds first_check_delay{5'000};
  // Plain "http" for the release document and the package. Only tests, which
  // run their server on loopback without TLS, turn this on.
  bool allow_insecure_transport = false;
  // The minisign public key (base64 of the key file, the file itself, or its
  // key line). Empty: every installation is refused.
  std::string pubkey;
  std::string current_version;
  std::string platform = "linux-x86_64";
  // The executable that a package replaces.
  std::function<std::expected<std::filesystem::path, std::string>()> target;
  // Starts the installed program in place of this process; returns only on
  // failure.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> restart;
};

// The build's key and version, the running executable, execv.
UpdaterOptions default_updater_options();

// The running version of this build ("0.4.0").
std::string_view app_version();

// Server URL without trailing "/" plus "/updates/latest.json".
std::string update_endpoint(std::string_view server_url);

// Semantic-version order (major.minor.patch, optional pre-release and build
// parts, an optional leading "v"): negative, zero or positive; nothing when
// either text is no version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Reads the answer of the update endpoint: nothing for status 204 or a version
// that is not newer than the running one; the release for this platform
// otherwise; an error text for anything unusable.
std::expected<std::optional<UpdateRelease>, std::string> evaluate_release(
    unsigned status, std::string_view body, const UpdaterOptions& options);

// "404 Not Found": a status with its reason phrase, for error texts.
std::string status_text(unsigned status);

// Whether the text is a usable minisign public key; the error names what is wrong.
std::expected<void, std::string> check_public_key(std::string_view public_key);

// Fetches and evaluates the release document; a URL the options do not allow
// fails before any request.
awaitable<std::expected<std::optional<UpdateRelease>, std::string>> fetch_release(
    std::shared_ptr<net::HttpClient> http, std::string endpoint, UpdaterOptions options);

// The update check with the given options; check_for_update (services.h) runs
// it with the defaults.
awaitable<void> check_for_update_with(AppStatePtr st, UpdaterOptions options);

// Verifies a minisign signature (the signature file, plain or in base64) of
// `data` with the public key: the legacy "Ed" form signs the data, the
// prehashed "ED" form its BLAKE2b-512 digest; the trusted comment's global
// signature is checked as well.
std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view signature,
                                                 std::string_view public_key);

// Writes the package beside the target, flushes it, gives it the target's
// permissions and renames it over the target. Once renamed the update is
// installed: a failed sync of the target's folder after it is only logged.
std::expected<void, std::string> install_executable(const std::filesystem::path& target,
                                                    std::string_view package);

// Downloads the release's package (per-chunk and finished callbacks), verifies
// it and installs it. Does not restart.
awaitable<std::expected<void, std::string>> download_and_install(
    std::shared_ptr<net::HttpClient> http, UpdateRelease release, UpdaterOptions options,
    std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk,
    std::function<void()> on_downloaded);

}  // namespace parlaneo::desktop
