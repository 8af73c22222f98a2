/*
 * Shortens names to a byte limit without splitting a UTF-8 character, keeping a short extension
 * when it fits.
 */
#include "parlaneo/common/file_names.h"

namespace parlaneo::common {
namespace {

constexpr std::size_t kMaxExtensionBytes = 32;

}  // namespace

std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte dropped; if it continues a character, the cut moves back to that
  // character's start.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string fit_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  std::string_view stem = name;
  std::string_view ext;
  const auto dot = name.rfind('.');
  // A leading dot starts no extension, and at least one byte must remain for the stem.
  if (dot != std::string_view::npos && dot != 0 && name.size() - dot <= kMaxExtensionBytes &&
      name.size() - dot < max_bytes) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string out(utf8_cut(stem, max_bytes - ext.size()));
  out.append(ext);
  return out;
}

}  // namespace parlaneo::common
