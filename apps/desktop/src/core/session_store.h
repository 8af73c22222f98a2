// Keeps the signed-in session across restarts: in the credential store when it
// takes it, else in an owner-only "session.json" in the application-data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/records.h"

namespace parlaneo::desktop {

inline constexpr const char* kCredentialService = "Parlaneo";
inline constexpr const char* kCredentialUser = "session";

// Stores the session. A successful store write deletes "session.json"; a
// failed one writes the file instead and removes the store's older entry, so
// that the older session can never win at the next start.
std::expected<void, std::string> save_session(const std::filesystem::path& folder,
                                              const Session& session);

// Deletes the stored session everywhere. The credential-store entry goes even
// when no folder is known; the file only with one. Never fails.
void clear_session(const std::optional<std::filesystem::path>& folder);

// The stored session: the credential store first, then "session.json".
std::optional<Session> restore_session(const std::filesystem::path& folder);

}  // namespace parlaneo::desktop
