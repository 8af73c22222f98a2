// A minisign signature file for an update package, checked against a fixed
// public key and package, and the same text read as a public key.
#include <cstdint>
#include <string_view>

#include "update/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parlaneo::desktop;
  // The key that signed the seed signed-package (see make_seeds.py).
  static constexpr std::string_view kPublicKey =
      "RWQBAgMEBQYHCNdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)verify_minisign("tessaro package", text, kPublicKey);
  (void)check_public_key(text);
  return 0;
}
