/*
 * Percent-encodes texts for request targets and joins them into paths, encoding the id but taking
 * prefix and suffix as they are.
 */
#include "cloud/url_path.h"

#include "cloud/api.h"

namespace parlaneo::desktop {

std::string encode_segment(std::string_view text) { return percent_encode(text); }

std::string encode_all_bytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    out.push_back('%');
    // For "/", byte 0x2F, the digits are 2 and F, giving "%2F".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string api_path(std::string_view prefix, std::string_view id, std::string_view suffix) {
  std::string path(prefix);
  path += encode_segment(id);
  path += suffix;
  return path;
}

}  // namespace parlaneo::desktop
