/*
 * Turns a device certificate into one JSON object and back. Writing splices the signature into the
 * JSON of the body, so `sig` comes last; reading takes the fields one by one and gives back the
 * error of the first that is missing, repeated or of the wrong type.
 */
#include "parlaneo/common/cert.h"

#include "parlaneo/common/wire_json.h"

namespace parlaneo::common {

std::string device_cert_to_json(const DeviceCert& cert) {
  std::string out = cert_body_json(cert.body);
  out.pop_back();  // the body's closing brace
  out += ",\"sig\":";
  wire_json::append_string(out, cert.sig);
  out += '}';
  return out;
}

std::expected<DeviceCert, std::string> parse_device_cert_json(std::string_view text) {
  auto doc = wire_json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  // An array has no members, so without this it would be reported as a missing `device_id`.
  if (doc->is_array) return std::unexpected("expected a JSON object");
  DeviceCert cert;
  auto take = [&](std::string_view key, std::string& into) -> std::expected<void, std::string> {
    auto v = wire_json::take_string(*doc, key);
    if (!v) return std::unexpected(v.error());
    into = std::move(*v);
    return {};
  };
  if (auto r = take("device_id", cert.body.device_id); !r) return std::unexpected(r.error());
  if (auto r = take("user_id", cert.body.user_id); !r) return std::unexpected(r.error());
  if (auto r = take("name", cert.body.name); !r) return std::unexpected(r.error());
  if (auto r = take("pub_key", cert.body.pub_key); !r) return std::unexpected(r.error());
  auto issued = wire_json::take_i64(*doc, "issued_at");
  if (!issued) return std::unexpected(issued.error());
  cert.body.issued_at = *issued;
  // The signature is only read here, not checked against the body.
  if (auto r = take("sig", cert.sig); !r) return std::unexpected(r.error());
  return cert;
}

}  // namespace parlaneo::common
