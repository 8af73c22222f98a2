// HTTP/1.1 client for the cloud server: plain and TLS connections, a shared
// keep-alive pool, whole or streamed response bodies. Redirects (301, 302,
// 303, 307, 308 with a Location) are followed up to 10 times, never from
// https to http; credentials are not carried to another origin.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parlaneo/net/error.h"

namespace parlaneo::net {

template <class T>
using Task = boost::asio::awaitable<T>;

enum class Method { get, head, post, put, patch, delete_, options };

std::string_view method_name(Method method);

// Header fields in their order of arrival; names compare without letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string value);
  // Removes every field of that name.
  void remove(std::string_view name);
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Not an aggregate on purpose: g++ 12 destroys the members of a brace-built
// aggregate temporary twice when it appears in a co_await expression, and
// requests are usually built that way: co_await client.request({Method::get, url}).
struct Request {
  Request() = default;
  Request(Method method, std::string url, Headers headers = {},
          std::optional<std::string> body = std::nullopt)
      : method(method), url(std::move(url)), headers(std::move(headers)), body(std::move(body)) {}

  Method method = Method::get;
  std::string url;  // "http://..." or "https://..."
  Headers headers;
  // Sent with a Content-Length; raw bytes travel in the string unchanged.
  std::optional<std::string> body;
  // Bytes sent as the body in place of `body`, straight from where they lie: they
  // must stay unchanged until request() or request_stream() has returned.
  std::optional<std::span<const char>> body_view;
};

struct Response {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

// Every limit on what a server may send, checked before memory is taken.
struct Limits {
  std::size_t header_bytes = 64 * 1024;
  // Bodies read whole into memory; streamed bodies have no limit.
  std::size_t buffered_body_bytes = 256 * 1024 * 1024;
  std::size_t chunk_bytes = 64 * 1024;  // largest piece next_chunk hands out
  // Bodies of error answers, read only for their message.
  std::size_t error_body_bytes = 64 * 1024;
};

// No request has an overall time limit: each limit below bounds one step, so a
// slow answer or body that keeps moving is never cut. A request's waits for its
// connection's strand are bounded by these same limits on the connection itself
// (the connect, then each read and write); a WebSocket send or close waits at most
// idle_timeout, and a WebSocket connect connect_timeout in all.
struct ClientOptions {
  // Name resolution, TCP connect and TLS handshake together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Longest wait for any byte while sending or receiving. Also the WebSocket
  // client's silence limit (it sends keep-alive pings after half of it).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Kept-alive connections unused for longer are closed instead of reused.
  std::chrono::milliseconds pool_idle_timeout{std::chrono::seconds(90)};
  std::size_t pool_max_idle_per_host = 16;
  Limits limits;
  // PEM certificates trusted besides the system's store (used by tests).
  std::string extra_ca_pem;
};

// A response whose body the caller reads piece by piece. Move-only. Reading
// the body to its end gives the connection back to the pool; dropping the
// response earlier closes the connection.
class StreamedResponse {
 public:
  StreamedResponse();
  StreamedResponse(StreamedResponse&&) noexcept;
  StreamedResponse& operator=(StreamedResponse&&) noexcept;
  ~StreamedResponse();

  unsigned status() const;
  const Headers& headers() const;

  // The next piece of the body (never empty, at most Limits::chunk_bytes), or
  // nothing at its end. Failures are ErrorKind::body. Not to be called
  // concurrently, nor mixed with read_some or read.
  Task<std::expected<std::optional<std::string>, TransportError>> next_chunk();
  // The next piece of the body read straight into `out` (not empty): its
  // length, never 0 before the end, 0 at the end. As much as one read of the
  // connection gives, up to out.size(). Failures are ErrorKind::body. Not to
  // be called concurrently.
  Task<std::expected<std::size_t, TransportError>> read_some(std::span<char> out);
  // The same, reading on until `out` is full or the body ends, in one trip to
  // the connection's strand: fewer than out.size() bytes only at the end. A
  // failure after some bytes were read hands those over and is reported by
  // the next call.
  Task<std::expected<std::size_t, TransportError>> read(std::span<char> out);
  // The rest of the body, up to Limits::buffered_body_bytes.
  Task<std::expected<std::string, TransportError>> read_all();
  // The body of an error answer, for its message: at most
  // Limits::error_body_bytes of it. A longer body is cut there and its
  // connection closed instead of being read on.
  Task<std::expected<std::string, TransportError>> read_error_body();

  struct Impl;
  explicit StreamedResponse(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Copies share one connection pool and one TLS configuration. Every operation
// may be awaited from any executor and any thread.
class HttpClient {
 public:
  // The TLS configuration is set up at the first https request; when it
  // cannot be (for example an unreadable extra_ca_pem), https requests fail.
  explicit HttpClient(boost::asio::any_io_executor executor, ClientOptions options = {});

  // Sends the request and reads the whole answer.
  Task<std::expected<Response, TransportError>> request(Request request) const;
  // Sends the request and returns once the response head has arrived.
  Task<std::expected<StreamedResponse, TransportError>> request_stream(Request request) const;

  struct Impl;

 private:
  // One exchange, without following a redirect.
  Task<std::expected<StreamedResponse, TransportError>> request_once(const Request& request) const;

  std::shared_ptr<Impl> impl_;
};

}  // namespace parlaneo::net
