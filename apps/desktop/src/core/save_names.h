// Where received files go and how they get a name that takes nothing away
// from files already there.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace parlaneo::desktop {

// The Downloads folder plus "Parlaneo", else the user's temporary folder plus
// "Parlaneo". Does not create it.
std::filesystem::path default_download_dir();

// The plain name when free, else "stem (n).ext" for the first free n from 1 to
// 999, else a name with a random number that is free. A name too long for the
// file system is first shortened (common::fit_file_name).
std::filesystem::path unique_save_path(const std::filesystem::path& folder, std::string_view name);

// Moves a finished file into the folder under a free name, never replacing an
// existing entry (a name taken meanwhile makes it take the next free one), and
// returns once the folder is synced, so that the new name lasts. When the sync
// fails the moved file is removed and the sync's error returned.
std::expected<std::filesystem::path, std::error_code> move_into_place(
    const std::filesystem::path& from, const std::filesystem::path& folder, std::string_view name);

}  // namespace parlaneo::desktop
