// Turning a request URL into what a connection needs: where to connect, the
// TLS server name, the Host field and the request target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlaneo::net::detail {

enum class UrlFamily { http, ws };

struct Endpoint {
  bool tls = false;
  std::string host;  // lower-case name, or IP address text without brackets
  bool host_is_ip = false;
  std::uint16_t port = 0;
  std::string host_field;  // host and port as the URL writes them
  std::string target;      // path and query, at least "/"
  std::string pool_key;    // scheme, host and port
};

// Nothing when the URL cannot be parsed, has no host, a bad port, or a scheme
// other than the family's two ("http"/"https" or "ws"/"wss").
std::optional<Endpoint> parse_endpoint(std::string_view url, UrlFamily family);

// The absolute URL a redirect's Location points to, resolved against the URL
// of the request that was redirected, without fragment; nothing when either
// cannot be parsed.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

}  // namespace parlaneo::net::detail
