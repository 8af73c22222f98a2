/*
 * Finds a free path for a received file and moves the file there. The offered name is shortened to
 * fit, then tried plain, numbered and at last with a random number, each candidate being tested on
 * disk. Such a test reserves nothing, so move_into_place hands the search to
 * platform::move_to_free_name as a callback rather than as a finished path.
 */
#include "core/save_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "core/strict_json.h"
#include "parlaneo/common/file_names.h"
#include "parlaneo/platform/file_io.h"
#include "parlaneo/platform/platform.h"

namespace parlaneo::desktop {

namespace fs = std::filesystem;

namespace {

// lstat does not follow links, so a dangling symbolic link also counts as taken.
bool taken(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

struct NameParts {
  std::string stem;
  std::string ext;  // empty: no extension
};

NameParts split_name(std::string_view name) {
  auto dot = name.rfind('.');
  NameParts parts;
  // A dot in first place starts no extension: ".profile" is all stem, while "a.tar.gz" splits into
  // "a.tar" and "gz".
  if (dot == std::string_view::npos || dot == 0) {
    parts.stem = std::string(name);
  } else {
    parts.stem = std::string(name.substr(0, dot));
    parts.ext = std::string(name.substr(dot + 1));
  }
  if (!utf8_is_valid(parts.stem)) parts.stem = "file";
  if (!utf8_is_valid(parts.ext)) parts.ext.clear();
  return parts;
}

// "photo", "jpg" and "2" give "photo (2).jpg". An empty extension adds no dot, so "a." becomes "a
// (1)".
std::string numbered(const NameParts& parts, std::string_view number) {
  std::string out = parts.stem + " (" + std::string(number) + ")";
  if (!parts.ext.empty()) out += "." + parts.ext;
  return out;
}

}  // namespace

fs::path default_download_dir() {
  if (auto downloads = platform::downloads_dir()) return *downloads / "Parlaneo";
  return platform::user_temp_dir() / "Parlaneo";
}

fs::path unique_save_path(const fs::path& folder, std::string_view offered) {
  // Names from other systems may be longer than this file system takes.
  const std::string fitted = common::fit_file_name(offered);
  const std::string_view name = fitted;
  fs::path plain = folder / fs::path(std::string(name));
  if (!taken(plain)) return plain;
  const NameParts parts = split_name(name);
  for (int n = 1; n <= 999; ++n) {
    fs::path candidate = folder / numbered(parts, std::to_string(n));
    if (!taken(candidate)) return candidate;
  }
  for (;;) {
    std::array<std::byte, 8> random{};
    platform::fill_random(random);
    unsigned long long value = 0;
    for (auto b : random) value = value << 8 | static_cast<unsigned>(b);
    // The sum lies between 1000 and 1000000999, so it cannot repeat a number the loop above has
    // tried.
    fs::path candidate = folder / numbered(parts, std::to_string(1000 + value % 1000000000ULL));
    if (!taken(candidate)) return candidate;
  }
}

std::expected<fs::path, std::error_code> move_into_place(const fs::path& from,
                                                         const fs::path& folder,
                                                         std::string_view name) {
  auto moved = platform::move_to_free_name(
      from, folder, [&folder, name] { return unique_save_path(folder, name); });
  if (!moved) return std::unexpected(moved.error().error);
  return std::move(*moved);
}

}  // namespace parlaneo::desktop
