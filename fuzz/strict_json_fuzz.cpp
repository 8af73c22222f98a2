// Any text through the strict JSON reader and the nlohmann reader used for
// outside text: neither may crash or recurse without bound, and the two agree
// on depth (a text the strict reader accepts is within the nesting limit, and
// a value the outside reader returns converts to the strict tree).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parlaneo::desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const JsonDocument doc = parse_json_document(text);
  if (doc.fault) (void)doc.position_of(doc.fault->at);
  const bool within = json_nesting_within(text);
  if (!doc.fault && !within) std::abort();
  const nlohmann::json value = parse_outside_json(text);
  if (!value.is_discarded()) {
    if (!within) std::abort();
    if (!json_value_from(value)) std::abort();
    (void)value.dump();
  }
  return 0;
}
