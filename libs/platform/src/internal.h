// Pieces of the platform library shared between its sources and its tests; not
// part of the public interface.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace parlaneo::platform::detail {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// What folder resolution reads from the process: environment variables and the
// home folder of the user's passwd entry. Tests substitute both.
struct Environment {
  std::function<std::optional<std::string>(const char* name)> variable;
  std::function<std::optional<std::string>()> passwd_home;
};

// The environment of this process and the passwd entry of its user.
Environment system_environment();

// $HOME when set to an absolute path, else the passwd entry's home.
std::optional<std::filesystem::path> resolve_home(const Environment& env);

std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const Environment& env);

std::optional<std::filesystem::path> resolve_downloads_dir(const Environment& env);

// The download folder named in the text of a user-dirs.dirs file, or nothing
// when the file names none or names the home folder itself.
std::optional<std::filesystem::path> parse_user_dirs_download(std::string_view content,
                                                              const std::filesystem::path& home);

// The system calls with which a restart keeps this process's descriptors from
// the new program. Tests substitute refusals, as container runtimes and
// sandboxes refuse some of them.
struct DescriptorCalls {
  std::function<int(int flags)> unshare;
  std::function<int(unsigned first, unsigned last, int flags)> close_range;
};

// The calls of the system.
DescriptorCalls system_descriptor_calls();

// Marks every descriptor from `first` on close-on-exec in the calling thread's
// descriptor table: with one close_range call when the kernel has it (5.11 on)
// and allows it, else one by one as /proc/thread-self/fd lists them, else
// every number up to the limit of open files.
std::error_code mark_close_on_exec_from(unsigned first, const DescriptorCalls& calls);

// replace_program with the descriptor calls given.
std::error_code replace_program(const std::filesystem::path& path,
                                std::span<const std::string> args, const DescriptorCalls& calls);

}  // namespace parlaneo::platform::detail
