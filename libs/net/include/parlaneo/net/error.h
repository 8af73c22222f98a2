// The one error type of the network library and the texts shown for it.
#pragma once

#include <string>
#include <string_view>

namespace parlaneo::net {

// What went wrong in a transfer. The first five kinds belong to HTTP, the last
// two to the WebSocket client.
enum class ErrorKind {
  builder,       // the request could not be built (bad URL, scheme, header)
  request,       // connection, TLS or exchange failed before a response head
  redirect,      // following a redirect failed (too many, to plain http, bad Location)
  body,          // reading or sending a body failed
  decode,        // a body is not what the caller expected (made by callers)
  ws_connect,    // WebSocket: connection, TLS or opening handshake failed
  ws_transport,  // WebSocket: reading or sending on an open connection failed
};

// A failed transfer. Callers of a server API report it as "no HTTP answer"
// (status 0), whatever the kind.
struct TransportError {
  ErrorKind kind = ErrorKind::request;
  // The URL the failure is tied to, or empty. HTTP keeps the request URL as
  // given; WebSocket errors keep it without query, fragment and user info.
  std::string url;
  // The underlying cause (an operating-system, TLS or protocol message). It
  // never holds a URL. HTTP display texts leave it out.
  std::string cause;

  // "error decoding response body": for callers whose body does not decode.
  static TransportError decode() { return {ErrorKind::decode, {}, {}}; }
};

// The display text of an error, for example
// "error sending request for url (http://host/api)".
std::string describe(const TransportError& error);

// The URL without query, fragment and user info, for logs and error texts:
// "wss://host/ws?token=secret" gives "wss://host/ws".
std::string redact_url(std::string_view url);

}  // namespace parlaneo::net
