// Every operating-system service the client uses: known folders, the computer's
// name, the credential store, random bytes, owner-only files, whole-file reads
// and file access on descriptors (file_io.h). The rest of the program reaches
// the system only through these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "parlaneo/platform/file_io.h"

namespace parlaneo::platform {

// The identifier that names the application's own folders.
inline constexpr std::string_view kAppIdentifier = "com.quirn.tessaro";

// The application-data folder: $XDG_DATA_HOME (else $HOME/.local/share) plus the
// identifier. Fails with "cannot be resolved" when neither variable gives a path.
std::expected<std::filesystem::path, std::string> app_data_dir();

// The user's download folder: the XDG download folder, else $HOME/Downloads;
// nothing when no home folder is known.
std::optional<std::filesystem::path> downloads_dir();

// A temporary folder that belongs to the current user alone ($TMPDIR or /tmp,
// plus a per-user folder created owner-only and checked to be ours).
std::filesystem::path user_temp_dir();

// The computer's host name; nothing when it cannot be read or is empty.
std::optional<std::string> host_name();

// Fills the buffer from the operating system's cryptographic random source.
void fill_random(std::span<std::byte> out);

// The credential store (Secret Service): one secret per service and user.
std::expected<void, std::string> credential_write(std::string_view service, std::string_view user,
                                                  std::string_view secret);
std::expected<std::string, std::string> credential_read(std::string_view service,
                                                        std::string_view user);
std::expected<void, std::string> credential_delete(std::string_view service,
                                                   std::string_view user);

// Writes the whole file through a temporary file in the same folder and a
// rename, so a crash leaves either the old or the new content.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       FileProtection protection);

// The largest state file (configuration, session) read whole.
inline constexpr std::size_t kStateFileMaxBytes = 1024 * 1024;

// Reads a whole regular file (plain or protected form) of at most `max_bytes`.
// It never blocks on a FIFO or a device and never reads more than the limit:
// such files fail with a FileError (file_io.h).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes = kStateFileMaxBytes);

// Raises the soft limit of open files of the process to its hard limit, as
// servers do at start: every connection and file takes a descriptor, and the
// usual soft limit of 1,024 is soon used up. Answers the soft limit now in
// force.
std::expected<std::uint64_t, std::error_code> raise_open_file_limit();

// Replaces the running program, in this same process, by the program at
// `path` with the arguments `args` (the first is the program's name), as a
// restart after an update does. The new program starts with descriptors 0 to 2
// alone: every other descriptor of the process is closed at the exec, also
// the sockets that libraries open without close-on-exec and those that other
// threads open while the exec is under way (where the system refuses the
// thread a private descriptor table, as container runtimes do, those opened
// during the exec may pass). No signal is blocked in the new program. Returns
// only when the exec failed, with its error; the process then goes on as it
// was, except that without a private table its descriptors stay marked
// close-on-exec.
std::error_code replace_program(const std::filesystem::path& path,
                                std::span<const std::string> args);

// Names the calling thread after its role in the program's one scheme: "ts-"
// and the role, cut to the 15 bytes a thread name holds (as `top -H`, `ps -L`
// and debuggers show it).
void name_this_thread(std::string_view role);

// An alternate stack for signal handlers on the calling thread, so that a
// handler still runs on a thread that has overflowed its own stack (the
// program's crash trace). Made at the start of a thread's body; given up, on
// the same thread, when it goes. A thread that has one already keeps it.
class AlternateSignalStack {
 public:
  AlternateSignalStack();
  ~AlternateSignalStack();
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

  // Room for the handler: its unwinder and the writes of the trace.
  static constexpr std::size_t kBytes = 128 * 1024;

 private:
  void* mapping_ = nullptr;  // the stack and the guard page below it; none when not ours
};

}  // namespace parlaneo::platform
