// A device certificate as a peer or the server sends it: parsing, the
// signature check against a fixed CA key and the full peer check must fail
// cleanly on anything; whatever parses writes back to a text that parses to
// the same certificate.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "parlaneo/common/cert.h"
#include "parlaneo/common/device_cert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parlaneo::common;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view ca = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  (void)check_peer_cert(text, std::nullopt, ca, std::nullopt, 1'800'000'000);
  auto cert = parse_device_cert_json(text);
  if (!cert) return 0;
  (void)verify_device_cert(*cert, ca);
  (void)cert_body_json(cert->body);
  auto again = parse_device_cert_json(device_cert_to_json(*cert));
  if (!again || !(*again == *cert)) std::abort();
  return 0;
}
