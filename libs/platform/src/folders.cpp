// Known folders, the per-user temporary folder and the host name, resolved the
// way desktop Linux programs do (XDG base and user directories).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal.h"
#include "parlaneo/platform/platform.h"

namespace parlaneo::platform {
namespace detail {

// Works out where the program keeps its data, downloads and temporary files, plus the host name,
// from environment variables, the passwd entry and the XDG user-dirs file. The public folder
// lookups build an Environment of callbacks and hand it to resolvers in detail, which reach
// variables and the passwd entry through it. Every resolver goes from the most specific setting to
// a fallback. The temporary folder is instead created and checked on disk, with ownership and mode
// settled before the usual name is returned. The UTF-8 check here guards the host name.
bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII, so two-byte
    // sequences need no range check later.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0 (overlong), ED A0 80 to
    // the surrogate 0xD800, and F4 90 80 80 to 0x110000, past the last code point.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

Environment system_environment() {
  return Environment{
      .variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      .passwd_home = []() -> std::optional<std::string> {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        // ERANGE means the entry's strings did not fit, so the buffer doubles, for example from
        // 16384 to 32768 bytes, and the lookup runs again. The fields of the entry point into this
        // buffer, which is why the home is copied out before returning.
        while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
          buffer.resize(buffer.size() * 2);
        }
        if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
          return std::nullopt;
        }
        return std::string(found->pw_dir);
      },
  };
}

namespace {

// A relative value counts as unset, just like an empty one, so callers move on to their fallback.
std::optional<std::filesystem::path> absolute_variable(const Environment& env, const char* name) {
  auto value = env.variable(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// Removes the shell quoting backslashes of a user-dirs.dirs value.
std::string shell_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash with nothing after it is kept as an ordinary character.
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return out;
}

// An empty file gives an empty string; nullopt means it could not be opened.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::filesystem::path> resolve_home(const Environment& env) {
  if (auto home = absolute_variable(env, "HOME")) return home;
  if (auto home = env.passwd_home(); home && !home->empty()) return std::filesystem::path(*home);
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const Environment& env) {
  if (auto data = absolute_variable(env, "XDG_DATA_HOME")) return *data / kAppIdentifier;
  if (auto home = resolve_home(env)) return *home / ".local" / "share" / kAppIdentifier;
  return std::unexpected(std::string("cannot be resolved"));
}

// The last usable line wins. Lines with another key, no double quotes, or a path that starts with
// neither $HOME nor a slash are skipped and leave the earlier result alone.
std::optional<std::filesystem::path> parse_user_dirs_download(std::string_view content,
                                                              const std::filesystem::path& home) {
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
  std::optional<std::filesystem::path> result;
  while (!content.empty()) {
    const auto end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);

    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (!line.starts_with(key)) continue;
    std::string_view value = line.substr(key.size());
    // The length test rejects a single quote mark, which would otherwise pass as both the opening
    // and the closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    const std::string text = shell_unescape(value.substr(1, value.size() - 2));

    std::filesystem::path path;
    if (text == "$HOME") {
      path = home;
    } else if (text.starts_with("$HOME/")) {
      // Dropping all six characters of the prefix, slash included, keeps the rest relative;
      // appending a path that begins with a slash would replace home instead of extending it.
      path = home / std::string_view(text).substr(6);
    } else if (text.starts_with("/")) {
      path = text;
    } else {
      continue;
    }
    // Drops a trailing slash, so that /home/u/ and /home/u compare equal.
    const auto normal = [](const std::filesystem::path& p) {
      auto n = p.lexically_normal();
      return n.has_filename() ? n : n.parent_path();
    };
    // A download folder equal to home means none is set, and it also cancels an earlier line; the
    // caller then falls back to Downloads.
    if (normal(path) == normal(home)) {
      result.reset();
      continue;
    }
    result = path;
  }
  return result;
}

std::optional<std::filesystem::path> resolve_downloads_dir(const Environment& env) {
  auto home = resolve_home(env);
  if (!home) return std::nullopt;
  std::filesystem::path config = *home / ".config";
  if (auto xdg_config = absolute_variable(env, "XDG_CONFIG_HOME")) config = *xdg_config;
  if (auto content = read_small_file(config / "user-dirs.dirs")) {
    if (auto download = parse_user_dirs_download(*content, *home)) return download;
  }
  return *home / "Downloads";
}

}  // namespace detail

std::expected<std::filesystem::path, std::string> app_data_dir() {
  return detail::resolve_app_data_dir(detail::system_environment());
}

std::optional<std::filesystem::path> downloads_dir() {
  return detail::resolve_downloads_dir(detail::system_environment());
}

namespace {

// True when the folder is a real directory owned by us that nobody else can
// enter; a folder of ours with wider rights is narrowed first.
bool claim_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link placed under this name fails the directory
  // test.
  if (lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  // The mask covers the setuid, setgid and sticky bits too, so 0755 and 02700 are both reset to
  // 0700.
  if ((st.st_mode & 07777) != 0700) {
    // Re-open without following links so the mode change lands on the folder
    // that was checked.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat again {};
    // Device and inode together identify the folder, which shows that the name was not pointed
    // elsewhere between lstat and open.
    const bool same = fstat(fd, &again) == 0 && again.st_dev == st.st_dev &&
                      again.st_ino == st.st_ino && again.st_uid == geteuid();
    const bool fixed = same && fchmod(fd, 0700) == 0;
    close(fd);
    if (!fixed) return false;
  }
  return true;
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::byte> raw(bytes);
  fill_random(raw);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : raw) {
    out.push_back(digits[static_cast<unsigned>(b) >> 4]);
    out.push_back(digits[static_cast<unsigned>(b) & 0xF]);
  }
  return out;
}

}  // namespace

std::filesystem::path user_temp_dir() {
  std::filesystem::path base = "/tmp";
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] == '/') {
    base = tmpdir;
  }
  const std::string name = "parlaneo-" + std::to_string(geteuid());
  const std::filesystem::path dir = base / name;

  // An existing folder is accepted only after the same check as a new one, which also repairs a
  // mode that the umask cut down.
  if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    if (claim_private_dir(dir)) return dir;
  }
  // The usual name is taken by something that is not ours (or cannot be
  // made): use a fresh folder that only we can have created.
  std::string pattern = (base / (name + "-XXXXXX")).string();
  // mkdtemp writes the chosen name into pattern itself and creates the folder with mode 0700.
  if (mkdtemp(pattern.data()) != nullptr) return pattern;
  // Nothing can be created here at all; an unguessable name that does not
  // exist keeps callers from writing into somebody else's folder.
  return base / (name + "-" + random_hex(8));
}

std::optional<std::string> host_name() {
  // The call is told of one byte less than the array holds, so the last byte stays zero and ends
  // the string even if a long name is cut off.
  std::array<char, HOST_NAME_MAX + 2> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  std::string name(buffer.data());
  if (name.empty() || !detail::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace parlaneo::platform
