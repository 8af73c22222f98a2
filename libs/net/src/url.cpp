/*
 * Breaks an absolute URL into what a connection and a request need, and works out where a redirect
 * leads. Both entry points first percent-encode characters the parser would refuse, then let
 * Boost.URL parse the result, and answer nullopt when the text cannot be used. The HTTP client
 * parses each request URL here, and on a redirect resolves the new location first and parses that
 * in turn.
 */
#include "url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>

#include "parlaneo/platform/gcc_warnings.h"

namespace parlaneo::net::detail {
namespace {

// Characters no URI may hold (spaces, controls, non-ASCII and a few
// delimiters) are percent-encoded, as browsers do, so such URLs still parse.
std::string encode_stray_characters(std::string_view url) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    auto byte = static_cast<unsigned char>(ch);
    // '%' is not in the set, so escapes already present are not encoded twice: "a b%20c" becomes
    // "a%20b%20c".
    bool stray = byte <= 0x20 || byte >= 0x7F || ch == '"' || ch == '<' || ch == '>' ||
                 ch == '\\' || ch == '^' || ch == '`' || ch == '{' || ch == '|' || ch == '}';
    if (stray) {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view url, UrlFamily family) {
  // Must outlive every use of `u`, whose views point into this string.
  std::string encoded = encode_stray_characters(url);
  auto parsed = boost::urls::parse_uri(encoded);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;

  Endpoint ep;
  std::string scheme = lower(u.scheme());
  std::uint16_t default_port = 0;
  if (family == UrlFamily::http && (scheme == "http" || scheme == "https")) {
    ep.tls = scheme == "https";
  } else if (family == UrlFamily::ws && (scheme == "ws" || scheme == "wss")) {
    ep.tls = scheme == "wss";
  } else {
    return std::nullopt;
  }
  default_port = ep.tls ? 443 : 80;

  if (!u.has_authority()) return std::nullopt;
  // The parser may stop early inside a malformed port; the authority it
  // found must span all of the text before the path.
  std::string_view rest(encoded);
  // has_authority() held above and a scheme holds no slash, so the first "//" is found and is the
  // one before the authority.
  rest.remove_prefix(rest.find("//") + 2);
  if (u.encoded_authority() != rest.substr(0, rest.find_first_of("/?#"))) return std::nullopt;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      ep.host = u.host_ipv4_address().to_string();
      ep.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      ep.host = u.host_ipv6_address().to_string();
      ep.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      ep.host = lower(u.host());
      break;
    default:
      return std::nullopt;
  }
  if (ep.host.empty()) return std::nullopt;

  ep.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    unsigned long port = 0;
    for (char ch : u.port()) {
      if (ch < '0' || ch > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned long>(ch - '0');
      // Checked at each digit, so a long run of digits cannot overflow: the value never passes
      // 655359.
      if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    ep.port = static_cast<std::uint16_t>(port);
  }

  // Keeps the URL's spelling, its port if written and the brackets of an IPv6 address, but no user
  // info; `host` has no brackets.
  ep.host_field = std::string(u.encoded_host_and_port());
  if (ep.host_field.ends_with(':')) ep.host_field.pop_back();
  ep.target = std::string(u.encoded_path());
  // GCC 12 reports an overlapping copy inside std::string's assignment that
  // cannot happen (a false -Wrestrict from its standard library).
  PARLANEO_GCC_WARNING_OFF("-Wrestrict")
  if (ep.target.empty()) ep.target = "/";
  PARLANEO_GCC_WARNING_ON
  if (u.has_query()) {
    ep.target += '?';
    ep.target += u.encoded_query();
  }
  ep.pool_key = scheme + "://" + ep.host + ":" + std::to_string(ep.port);
  return ep;
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  const std::string base_text = encode_stray_characters(base);
  const std::string location_text = encode_stray_characters(location);
  auto parsed_base = boost::urls::parse_uri(base_text);
  auto reference = boost::urls::parse_uri_reference(location_text);
  if (!parsed_base || !reference) return std::nullopt;
  boost::urls::url target(*parsed_base);
  if (!target.resolve(*reference)) return std::nullopt;
  target.remove_fragment();
  return std::string(target.buffer());
}

}  // namespace parlaneo::net::detail
