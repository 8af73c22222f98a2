// The update server's release document and the version texts in it.
#include <cstdint>
#include <string_view>

#include "update/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parlaneo::desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  UpdaterOptions options;
  options.current_version = "0.4.0";
  (void)evaluate_release(200, text, options);
  const auto cut = text.find('\n');
  if (cut != std::string_view::npos) {
    (void)compare_versions(text.substr(0, cut), text.substr(cut + 1));
  }
  return 0;
}
