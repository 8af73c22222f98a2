/*
 * Turns transfer errors into display text and strips the sensitive parts from URLs. The WebSocket
 * connect text passes its URL through the redaction again, while the HTTP texts show theirs as
 * stored.
 */
#include "parlaneo/net/error.h"

namespace parlaneo::net {
namespace {

std::string with_url(std::string text, const std::string& url) {
  if (!url.empty()) text += " for url (" + url + ")";
  return text;
}

}  // namespace

std::string describe(const TransportError& error) {
  switch (error.kind) {
    case ErrorKind::builder:
      return "builder error";
    case ErrorKind::request:
      return with_url("error sending request", error.url);
    case ErrorKind::redirect:
      return with_url("error following redirect", error.url);
    case ErrorKind::body:
      return "request or response body error";
    case ErrorKind::decode:
      return "error decoding response body";
    case ErrorKind::ws_connect: {
      std::string text = with_url("error connecting websocket", redact_url(error.url));
      // The cause is appended only for the two WebSocket kinds.
      if (!error.cause.empty()) text += ": " + error.cause;
      return text;
    }
    case ErrorKind::ws_transport:
      return error.cause.empty() ? "websocket error" : "websocket error: " + error.cause;
  }
  // Reached only if kind holds a value outside the enumerators.
  return "error";
}

std::string redact_url(std::string_view url) {
  // The query and fragment go first, so a slash or @ inside them cannot be mistaken for part of
  // the authority.
  std::string_view kept = url.substr(0, url.find_first_of("?#"));
  std::string out;
  auto scheme_end = kept.find("://");
  std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto authority_end = kept.find('/', authority_start);
  std::string_view authority = kept.substr(authority_start, authority_end - authority_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(kept);
  out.append(kept.substr(0, authority_start));
  out.append(authority.substr(at + 1));
  if (authority_end != std::string_view::npos) out.append(kept.substr(authority_end));
  return out;
}

}  // namespace parlaneo::net
