#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>
#include <unordered_map>

#include "parlaneo/common/await_on.h"
#include "parlaneo/net/http.h"
#include "transport.h"

namespace parlaneo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using namespace detail;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    bool token = std::isalnum(static_cast<unsigned char>(ch)) ||
                 std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool valid_field_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

http::verb to_verb(Method method) {
  switch (method) {
    case Method::get: return http::verb::get;
    case Method::head: return http::verb::head;
    case Method::post: return http::verb::post;
    case Method::put: return http::verb::put;
    case Method::patch: return http::verb::patch;
    case Method::delete_: return http::verb::delete_;
    case Method::options: return http::verb::options;
  }
  return http::verb::get;
}

auto token() { return asio::as_tuple(asio::use_awaitable); }

}  // namespace

std::string_view method_name(Method method) {
  auto name = http::to_string(to_verb(method));
  return {name.data(), name.size()};
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// One kept-alive or fresh connection; used by one exchange at a time, always
// on its own strand.
struct Connection {
  Connection(Strand s, asio::ssl::context* tls_context) : strand(std::move(s)) {
    if (tls_context) {
      tls = std::make_unique<TlsStream>(strand, *tls_context);
    } else {
      plain = std::make_unique<PlainStream>(strand);
    }
  }
  PlainStream& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  Strand strand;
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;
  Clock::time_point idle_since;
};

struct HttpClient::Impl {
  Impl(asio::any_io_executor ex, ClientOptions opts)
      : executor(std::move(ex)), options(std::move(opts)) {}

  // The TLS configuration, set up at the first https request rather than with the
  // client (loading the system's trust store takes a while); none when it cannot be,
  // with the reason in tls_failure.
  asio::ssl::context* tls_context() {
    std::call_once(tls_once, [this] {
      try {
        tls = make_tls_context(options.extra_ca_pem);
      } catch (const std::exception& e) {
        tls_failure = e.what();
      }
    });
    return tls.get();
  }

  std::unique_ptr<Connection> checkout(const std::string& key) {
    std::unique_ptr<Connection> found;
    std::vector<std::unique_ptr<Connection>> stale;
    {
      std::lock_guard lock(mutex);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto oldest_allowed = Clock::now() - options.pool_idle_timeout;
      auto& list = it->second;
      while (!list.empty() && !found) {
        auto conn = std::move(list.back());
        list.pop_back();
        if (conn->idle_since < oldest_allowed) {
          stale.push_back(std::move(conn));
        } else {
          found = std::move(conn);
        }
      }
    }
    return found;  // stale connections close here, outside the lock
  }

  void checkin(const std::string& key, std::unique_ptr<Connection> conn) {
    if (options.pool_max_idle_per_host == 0) return;  // closes the connection
    conn->idle_since = Clock::now();
    std::unique_ptr<Connection> dropped;
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    if (list.size() >= options.pool_max_idle_per_host) {
      dropped = std::move(list.front());
      list.erase(list.begin());
    }
    list.push_back(std::move(conn));
  }

  std::unique_ptr<Connection> fresh(bool with_tls) {
    return std::make_unique<Connection>(asio::make_strand(executor),
                                        with_tls ? tls_context() : nullptr);
  }

  asio::any_io_executor executor;
  ClientOptions options;
  std::once_flag tls_once;
  std::shared_ptr<asio::ssl::context> tls;
  std::string tls_failure;
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
};

struct StreamedResponse::Impl {
  std::shared_ptr<HttpClient::Impl> client;
  std::string pool_key;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
  unsigned status = 0;
  Headers headers;
  bool done = false;
  // Body bytes still to come when the head gave a Content-Length (and no
  // chunked coding): those are read straight from the connection into the
  // caller's buffer, without the parser.
  std::optional<std::uint64_t> length_left;
  bool body_started = false;
  // A failure that came after bytes read() handed over, for its next call.
  std::optional<TransportError> pending_failure;

  // The body has been read to its end: the connection goes back to the pool
  // when the server keeps it open and nothing unexpected follows.
  void finish() {
    done = true;
    if (!conn) return;
    conn->tcp().expires_never();
    if (parser->keep_alive() && conn->buffer.size() == 0) {
      client->checkin(pool_key, std::move(conn));
    } else {
      conn.reset();
    }
  }
};

namespace {

struct Outcome {
  bool ok = false;
  bool before_response = false;  // failed before any byte of the answer
  bool timed_out = false;
  std::string cause;
};

Outcome failure(const error_code& ec, bool before_response, TlsStream* tls = nullptr) {
  return {false, before_response, is_timeout(ec), cause_text(ec, tls)};
}

template <class Stream>
asio::awaitable<Outcome> exchange_on(Stream& stream, StreamedResponse::Impl& st,
                                     http::request<http::span_body<const char>>& request,
                                     bool head) {
  auto& conn = *st.conn;
  auto& tcp = conn.tcp();
  const auto& options = st.client->options;

  http::request_serializer<http::span_body<const char>> serializer(request);
  while (!serializer.is_done()) {
    tcp.expires_after(options.idle_timeout);
    auto [ec, n] = co_await http::async_write_some(stream, serializer, token());
    if (ec) co_return failure(ec, true);
  }

  // Interim (1xx) answers are skipped; the final head follows them.
  bool received = conn.buffer.size() > 0;
  for (;;) {
    st.parser = std::make_unique<http::response_parser<http::buffer_body>>();
    auto& parser = *st.parser;
    parser.header_limit(static_cast<std::uint32_t>(options.limits.header_bytes));
    parser.body_limit(boost::none);
    if (head) parser.skip(true);
    while (!parser.is_header_done()) {
      tcp.expires_after(options.idle_timeout);
      auto [ec, n] = co_await http::async_read_some(stream, conn.buffer, parser, token());
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return failure(ec, !received && !parser.got_some() && conn.buffer.size() == 0);
      received = true;
    }
    tcp.expires_never();
    unsigned status = parser.get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;
    st.status = status;
    for (const auto& field : parser.get()) {
      st.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    if (parser.is_done()) st.finish();
    co_return Outcome{true};
  }
}

asio::awaitable<Outcome> run_exchange(StreamedResponse::Impl& st, const Endpoint& endpoint,
                                      http::request<http::span_body<const char>>& request,
                                      bool connect) {
  auto& conn = *st.conn;
  bool head = request.method() == http::verb::head;
  if (connect) {
    auto deadline = Clock::now() + st.client->options.connect_timeout;
    if (auto ec = co_await connect_tcp(conn.tcp(), endpoint, deadline)) {
      co_return failure(ec, true);
    }
    if (conn.tls) {
      if (auto ec = co_await handshake_tls(*conn.tls, endpoint, deadline)) {
        co_return failure(ec, true, conn.tls.get());
      }
    }
  }
  if (conn.tls) co_return co_await exchange_on(*conn.tls, st, request, head);
  co_return co_await exchange_on(*conn.plain, st, request, head);
}

using BodyRead = std::expected<std::size_t, TransportError>;

BodyRead body_failure(StreamedResponse::Impl& st, const error_code& ec) {
  st.conn.reset();
  st.done = true;
  return std::unexpected(TransportError{ErrorKind::body, {}, cause_text(ec)});
}

// Reads more of a body of known length into `out`: what already follows the
// head in the connection's buffer, else as much as one read gives.
template <class Stream>
asio::awaitable<BodyRead> read_known_length_on(Stream& stream, StreamedResponse::Impl& st,
                                               std::span<char> out) {
  auto& conn = *st.conn;
  std::uint64_t& left = *st.length_left;
  if (left == 0) {
    st.finish();
    co_return BodyRead{0};
  }
  const std::size_t room =
      static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size()));
  std::size_t got = 0;
  if (conn.buffer.size() > 0) {
    got = asio::buffer_copy(asio::buffer(out.data(), room), conn.buffer.data());
    conn.buffer.consume(got);
  } else {
    conn.tcp().expires_after(st.client->options.idle_timeout);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(out.data(), room), token());
    // The parser calls an early end of the connection a partial message.
    if (ec == asio::error::eof) ec = http::error::partial_message;
    if (ec) co_return body_failure(st, ec);
    got = n;
  }
  left -= got;
  if (left == 0) st.finish();
  co_return BodyRead{got};
}

// Reads the next piece of a chunked or connection-delimited body through the
// parser into `out`.
template <class Stream>
asio::awaitable<BodyRead> read_parsed_on(Stream& stream, StreamedResponse::Impl& st,
                                         std::span<char> out) {
  auto& conn = *st.conn;
  auto& parser = *st.parser;
  for (;;) {
    if (parser.is_done()) {
      st.finish();
      co_return BodyRead{0};
    }
    auto& body = parser.get().body();
    body.data = out.data();
    body.size = out.size();
    conn.tcp().expires_after(st.client->options.idle_timeout);
    auto [ec, n] = co_await http::async_read_some(stream, conn.buffer, parser, token());
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return body_failure(st, ec);
    const std::size_t got = out.size() - body.size;
    if (got > 0) {
      if (parser.is_done()) st.finish();
      co_return BodyRead{got};
    }
  }
}

template <class Stream>
asio::awaitable<BodyRead> read_body_on(Stream& stream, StreamedResponse::Impl& st,
                                       std::span<char> out) {
  if (!st.body_started) {
    st.body_started = true;
    // Room for a whole piece: Beast reads as much as the buffer can take, at
    // least 512 bytes, so a buffer sized to the response head would make every
    // piece 512 bytes long.
    st.conn->buffer.reserve(st.client->options.limits.chunk_bytes);
    if (!st.parser->chunked()) {
      if (auto length = st.parser->content_length_remaining()) st.length_left = *length;
    }
  }
  if (st.length_left) co_return co_await read_known_length_on(stream, st, out);
  co_return co_await read_parsed_on(stream, st, out);
}

asio::awaitable<BodyRead> read_body(StreamedResponse::Impl& st, std::span<char> out) {
  if (st.conn->tls) co_return co_await read_body_on(*st.conn->tls, st, out);
  co_return co_await read_body_on(*st.conn->plain, st, out);
}

// Reads until `out` is full or the body ends; a failure after some bytes is
// kept for the next call.
asio::awaitable<BodyRead> read_body_full(StreamedResponse::Impl& st, std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size() && !st.done) {
    auto read = co_await read_body(st, out.subspan(got));
    if (!read) {
      if (got == 0) co_return read;
      st.pending_failure = std::move(read.error());
      break;
    }
    if (*read == 0) break;
    got += *read;
  }
  co_return BodyRead{got};
}

}  // namespace

StreamedResponse::StreamedResponse() = default;
StreamedResponse::StreamedResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamedResponse::StreamedResponse(StreamedResponse&&) noexcept = default;
StreamedResponse& StreamedResponse::operator=(StreamedResponse&&) noexcept = default;
StreamedResponse::~StreamedResponse() = default;

unsigned StreamedResponse::status() const { return impl_ ? impl_->status : 0; }

const Headers& StreamedResponse::headers() const {
  static const Headers none;
  return impl_ ? impl_->headers : none;
}

Task<std::expected<std::size_t, TransportError>> StreamedResponse::read_some(std::span<char> out) {
  if (!impl_ || impl_->done || out.empty()) co_return std::size_t{0};
  auto strand = impl_->conn->strand;
  // One read of the connection, bounded by the idle limit on the connection itself.
  co_return co_await common::await_on(strand, read_body(*impl_, out), common::kOwnStepLimits);
}

Task<std::expected<std::size_t, TransportError>> StreamedResponse::read(std::span<char> out) {
  if (!impl_) co_return std::size_t{0};
  if (impl_->pending_failure) {
    auto failure = std::move(*impl_->pending_failure);
    impl_->pending_failure.reset();
    co_return std::unexpected(std::move(failure));
  }
  if (impl_->done || out.empty()) co_return std::size_t{0};
  auto strand = impl_->conn->strand;
  // Many reads of the connection, each bounded by the idle limit on the connection
  // itself, so a slow body that keeps coming is never cut.
  co_return co_await common::await_on(strand, read_body_full(*impl_, out),
                                      common::kOwnStepLimits);
}

Task<std::expected<std::optional<std::string>, TransportError>> StreamedResponse::next_chunk() {
  if (!impl_ || impl_->done) co_return std::nullopt;
  std::string piece(impl_->client->options.limits.chunk_bytes, '\0');
  auto got = co_await read_some(piece);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (*got == 0) co_return std::nullopt;
  piece.resize(*got);
  co_return piece;
}

namespace {

// Reads the body onto the end of `body`, straight into its room, until it ends
// or `body` holds `limit` bytes; answers whether it ended first. At the limit
// the connection is dropped with the rest of the body.
Task<std::expected<bool, TransportError>> read_onto(StreamedResponse& response,
                                                    StreamedResponse::Impl& st, std::string& body,
                                                    std::size_t limit) {
  while (body.size() < limit) {
    const std::size_t at = body.size();
    body.resize(at + std::min(st.client->options.limits.chunk_bytes, limit - at));
    auto got = co_await response.read_some(std::span<char>(body).subspan(at));
    if (!got) co_return std::unexpected(std::move(got.error()));
    body.resize(at + *got);
    if (*got == 0) co_return true;
  }
  st.conn.reset();
  st.done = true;
  co_return false;
}

}  // namespace

Task<std::expected<std::string, TransportError>> StreamedResponse::read_all() {
  std::string body;
  if (!impl_) co_return body;
  // One byte past the limit tells a body that exceeds it.
  auto ended = co_await read_onto(*this, *impl_, body,
                                  impl_->client->options.limits.buffered_body_bytes + 1);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  if (!*ended) co_return std::unexpected(TransportError{ErrorKind::body, {}, "body exceeds the size limit"});
  co_return body;
}

Task<std::expected<std::string, TransportError>> StreamedResponse::read_error_body() {
  std::string body;
  if (!impl_) co_return body;
  auto ended = co_await read_onto(*this, *impl_, body, impl_->client->options.limits.error_body_bytes);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  co_return body;
}

HttpClient::HttpClient(asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

Task<std::expected<StreamedResponse, TransportError>> HttpClient::request_once(
    const Request& req) const {
  auto endpoint = parse_endpoint(req.url, UrlFamily::http);
  if (!endpoint) co_return std::unexpected(TransportError{ErrorKind::builder, {}, "invalid URL"});

  // The body goes out from where it lies, the caller's string or view.
  http::request<http::span_body<const char>> request;
  request.method(to_verb(req.method));
  request.target(endpoint->target);
  request.version(11);
  request.set(http::field::host, endpoint->host_field);
  for (const auto& [name, value] : req.headers.fields()) {
    if (!valid_field_name(name) || !valid_field_value(value)) {
      co_return std::unexpected(TransportError{ErrorKind::builder, {}, "invalid header field"});
    }
    if (iequals(name, "host")) {
      request.set(http::field::host, value);
    } else {
      request.insert(name, value);
    }
  }
  if (req.body_view) {
    request.body() = *req.body_view;
  } else if (req.body) {
    request.body() = std::span<const char>(*req.body);
  }
  request.prepare_payload();

  if (endpoint->tls && impl_->tls_context() == nullptr) {
    co_return std::unexpected(
        TransportError{ErrorKind::request, req.url, "TLS setup failed: " + impl_->tls_failure});
  }
  auto conn = impl_->checkout(endpoint->pool_key);
  bool reused = conn != nullptr;
  for (;;) {
    if (!conn) conn = impl_->fresh(endpoint->tls);
    auto st = std::make_unique<StreamedResponse::Impl>();
    st->client = impl_;
    st->pool_key = endpoint->pool_key;
    st->conn = std::move(conn);
    auto strand = st->conn->strand;
    // Connecting, sending and waiting for the head: each step is bounded on the
    // connection itself (the connect limit, then the idle limit).
    Outcome outcome = co_await common::await_on(
        strand, run_exchange(*st, *endpoint, request, !reused), common::kOwnStepLimits);
    if (outcome.ok) co_return StreamedResponse(std::move(st));
    // A kept-alive connection the server has meanwhile closed fails before
    // any answer; the request goes once more over a new connection.
    if (reused && outcome.before_response && !outcome.timed_out) {
      reused = false;
      continue;
    }
    co_return std::unexpected(TransportError{ErrorKind::request, req.url, outcome.cause});
  }
}

namespace {

constexpr int kMaxRedirects = 10;

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Task<std::expected<StreamedResponse, TransportError>> HttpClient::request_stream(
    Request req) const {
  for (int redirects = 0;; ++redirects) {
    auto response = co_await request_once(req);
    if (!response || !is_redirect(response->status())) co_return response;
    auto location = response->headers().get("Location");
    if (!location) co_return response;
    auto redirect_error = [&](std::string cause) {
      return std::unexpected(TransportError{ErrorKind::redirect, req.url, std::move(cause)});
    };
    if (redirects == kMaxRedirects) co_return redirect_error("too many redirects");
    auto next_url = resolve_location(req.url, *location);
    auto from = parse_endpoint(req.url, UrlFamily::http);
    auto to = next_url ? parse_endpoint(*next_url, UrlFamily::http) : std::nullopt;
    if (!from || !to) co_return redirect_error("invalid redirect location");
    if (from->tls && !to->tls) co_return redirect_error("redirect from https to http");
    const unsigned status = response->status();
    // The redirect's own body is not wanted: dropping it closes its connection.
    { StreamedResponse dropped = std::move(*response); }

    // 301, 302 and 303 go on as GET (HEAD stays HEAD) without the body; 307
    // and 308 repeat the request as it was.
    if (status == 301 || status == 302 || status == 303) {
      if (req.method != Method::head) req.method = Method::get;
      req.body.reset();
      req.body_view.reset();
      req.headers.remove("Content-Type");
      req.headers.remove("Content-Length");
    }
    // Credentials are for the origin they were given to.
    if (from->pool_key != to->pool_key) {
      for (auto name : {"Authorization", "Proxy-Authorization", "Cookie", "Host"}) {
        req.headers.remove(name);
      }
    }
    req.url = std::move(*next_url);
  }
}

Task<std::expected<Response, TransportError>> HttpClient::request(Request req) const {
  auto streamed = co_await request_stream(std::move(req));
  if (!streamed) co_return std::unexpected(streamed.error());
  auto body = co_await streamed->read_all();
  if (!body) co_return std::unexpected(body.error());
  co_return Response{streamed->status(), streamed->headers(), std::move(*body)};
}

}  // namespace parlaneo::net
