// The commands of the cloud drive, its share links and the transfers between
// this computer, the drive and the account's other devices.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cloud/api.h"
#include "cloud/commands.h"

namespace parlaneo::desktop {

// One authorized request whose answer goes to the web interface as it is.
awaitable<CommandResult> pass_through(AppStatePtr st, Method method, std::string path,
                                      std::optional<nlohmann::json> body);
// One authorized request whose answer is decoded, dropped and answered by null.
awaitable<CommandResult> act(AppStatePtr st, Method method, std::string path,
                             std::optional<nlohmann::json> body);

// Cloud drive.
awaitable<CommandResult> cloud_list(AppStatePtr st, std::optional<std::string> folder_id,
                                    std::optional<std::string> q);
awaitable<CommandResult> folder_create(AppStatePtr st, std::optional<std::string> parent_id,
                                       std::string name);
awaitable<CommandResult> folder_delete(AppStatePtr st, std::string folder_id);
awaitable<CommandResult> file_update(AppStatePtr st, std::string file_id,
                                     std::optional<std::string> name,
                                     std::optional<std::string> folder_id);
awaitable<CommandResult> file_delete(AppStatePtr st, std::string file_id);
awaitable<CommandResult> file_restore(AppStatePtr st, std::string file_id);
awaitable<CommandResult> file_purge(AppStatePtr st, std::string file_id);
awaitable<CommandResult> trash_list(AppStatePtr st);
awaitable<CommandResult> usage(AppStatePtr st);
awaitable<CommandResult> thumb_url(AppStatePtr st, std::string file_id);

// The path and query of a folder listing or search.
std::string cloud_list_path(const std::optional<std::string>& folder_id,
                            const std::optional<std::string>& q);

// Share links.
awaitable<CommandResult> share_create(AppStatePtr st, std::string file_id,
                                      std::optional<std::int64_t> expires_hours);
awaitable<CommandResult> share_revoke(AppStatePtr st, std::string share_id);

// Transfers.
awaitable<CommandResult> send_file(AppStatePtr st, std::string path,
                                   std::optional<std::string> folder_id, bool send_to_devices);
awaitable<CommandResult> send_cloud_file(AppStatePtr st, std::string file_id);
awaitable<CommandResult> list_transfers(AppStatePtr st, std::string direction);
awaitable<CommandResult> redownload(AppStatePtr st, std::string transfer_id);
awaitable<CommandResult> download_cloud_file(AppStatePtr st, std::string file_id);

// What a download needs from the server's record of a file or transfer.
struct DownloadRecord {
  std::string name;  // "file" when the record has none
  std::uint64_t size = 0;
  std::string sha256;  // empty when the record has none: the download is not checked
};
// Reads the record; `name_key` is "name" for a file, "file_name" for a transfer.
// The size is a whole number of bytes; anything else, a negative number
// included, counts as unknown (0).
DownloadRecord read_download_record(const nlohmann::json& record, const char* name_key);

}  // namespace parlaneo::desktop
