#include "parlaneo/lan/received_names.h"

namespace parlaneo::lan {

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == ':' || c == '\\') continue;
    // U+0080..U+009F are two bytes in UTF-8: C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  // Never a name that points at the folder itself or its parent.
  if (out.empty() || out == "." || out == "..") return "file";
  return out;
}

}  // namespace parlaneo::lan
