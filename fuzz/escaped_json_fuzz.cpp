// Any text through the reader of JSON that carries bytes as lone escapes (the
// page's calls, the headless host's lines): it may not crash or recurse
// without bound, and what it reads is written, read and written again to the
// same text (the writer keeps every byte of every string; numbers are
// nlohmann-json's, which writes an infinity it read as null).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "parlaneo/common/escaped_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parlaneo::common;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const nlohmann::json value = parse_escaped_json(input);
  if (value.is_discarded()) return 0;
  const std::string text = escaped_json_text(value);
  const nlohmann::json again = parse_escaped_json(text);
  if (again.is_discarded() || escaped_json_text(again) != text) std::abort();
  return 0;
}
