// Whole-file reads and crash-safe whole-file writes (temporary file, fsync,
// rename, fsync of the folder), on the descriptor access of file_io.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "parlaneo/platform/platform.h"

namespace parlaneo::platform {

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       FileProtection protection) {
  const bool owner_only = protection == FileProtection::owner_only;
  if (!path.has_filename()) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  const std::filesystem::path dir = path.parent_path();
  if (auto made = create_folders_durably(dir, protection); !made)
    return std::unexpected(made.error().error);

  auto temp = create_file_beside(path, owner_only ? 0600 : 0644);
  if (!temp) return std::unexpected(temp.error());
  const int fd = temp->fd.get();

  auto fail = [&](std::error_code ec) -> std::unexpected<std::error_code> {
    temp->fd.reset();
    ::unlink(temp->path.c_str());
    return std::unexpected(ec);
  };
  if (owner_only && fchmod(fd, 0600) != 0) return fail(last_error());
  if (auto written = write_all(fd, bytes); !written) return fail(written.error);
  if (fsync(fd) != 0) return fail(last_error());
  if (std::error_code ec = temp->fd.close()) return fail(ec);
  if (::rename(temp->path.c_str(), path.c_str()) != 0) return fail(last_error());

  // Makes the rename itself durable; the new content is in place either way,
  // but a caller must not count on it lasting.
  if (std::error_code ec = sync_folder(dir)) return std::unexpected(ec);
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->get();
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(make_error_code(FileError::too_large));
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buffer{};
  for (;;) {
    auto n = read_full(fd, buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (content.size() + *n > max_bytes) {
      return std::unexpected(make_error_code(FileError::too_large));
    }
    content.append(buffer.data(), *n);
  }
  return content;
}

}  // namespace parlaneo::platform
