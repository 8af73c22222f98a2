/*
 * Keeps the session as one JSON text in the credential store or, failing that, in a file. Saving
 * and restoring both try the store first, and clearing empties both places.
 */
#include "core/session_store.h"

#include <system_error>

#include "parlaneo/platform/platform.h"

namespace parlaneo::desktop {

namespace fs = std::filesystem;
namespace platform = parlaneo::platform;

namespace {
fs::path session_file(const fs::path& folder) { return folder / "session.json"; }
}  // namespace

std::expected<void, std::string> save_session(const fs::path& folder, const Session& session) {
  const std::string text = serialize_session(session);
  if (platform::credential_write(kCredentialService, kCredentialUser, text)) {
    std::error_code ec;
    // A failed removal is ignored, since restore_session prefers the entry just written to the
    // store.
    fs::remove(session_file(folder), ec);
    return {};
  }
  auto written = platform::write_file_atomic(session_file(folder), text,
                                             platform::FileProtection::owner_only);
  // Returning here leaves the store's older entry alone; it is deleted only once the file holds
  // the new session.
  if (!written) return std::unexpected(written.error().message());
  (void)platform::credential_delete(kCredentialService, kCredentialUser);
  return {};
}

void clear_session(const std::optional<fs::path>& folder) {
  (void)platform::credential_delete(kCredentialService, kCredentialUser);
  if (folder) {
    std::error_code ec;
    fs::remove(session_file(*folder), ec);
  }
}

std::optional<Session> restore_session(const fs::path& folder) {
  if (auto secret = platform::credential_read(kCredentialService, kCredentialUser)) {
    // An entry that does not parse is passed over, and the file gets its turn.
    if (auto session = deserialize_session(*secret)) return std::move(*session);
  }
  auto text = platform::read_file(session_file(folder));
  if (!text) return std::nullopt;
  auto session = deserialize_session(*text);
  if (!session) return std::nullopt;
  return std::move(*session);
}

}  // namespace parlaneo::desktop
