/*
 * Opens WebSocket connections over plain TCP or TLS and turns the incoming stream into a queue
 * that the caller empties at its own pace. A connection gets its own strand, on which TCP connect,
 * TLS and the WebSocket handshake run; only after they succeed does a reader coroutine start. The
 * reader fills a bounded queue, and two one-slot channels wake whichever side waits. Sends and
 * closes are moved to the strand as well, while the queue has a mutex because the caller takes
 * from it on its own executor.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>

#include "parlaneo/common/await_on.h"
#include "parlaneo/net/ws.h"
#include "transport.h"

namespace parlaneo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using namespace detail;

namespace {

auto token() { return asio::as_tuple(asio::use_awaitable); }

// Messages read ahead of the caller; the reader pauses while this many wait.
constexpr std::size_t kReadAhead = 16;

using Doorbell = asio::experimental::concurrent_channel<void(error_code)>;

}  // namespace

// The open stream, the reader that runs on its strand, and the messages it
// has read but not yet handed out.
struct WsConnection::Impl {
  // A null context selects the plain stream, so exactly one of the two pointers is set. Both
  // channels store one ring, which is enough: a waiter looks at the queue again after waking, so
  // further rings can be dropped.
  Impl(Strand s, std::shared_ptr<asio::ssl::context> context, std::string redacted)
      : strand(s), tls_context(std::move(context)), url(std::move(redacted)), doorbell(s, 1), room(s, 1) {
    if (tls_context) {
      tls = std::make_unique<websocket::stream<TlsStream>>(strand, *tls_context);
    } else {
      plain = std::make_unique<websocket::stream<PlainStream>>(strand);
    }
  }

  PlainStream& tcp() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }

  TransportError transport_error(const error_code& ec) const {
    return {ErrorKind::ws_transport, url, cause_text(ec)};
  }

  void push(WsRead item, bool last) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(item));
      if (last) ended = true;
    }
    doorbell.try_send(error_code{});
  }

  // The final item (end of stream or error) stays, so that every later read
  // reports it again.
  std::optional<WsRead> pop() {
    std::optional<WsRead> item;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) return std::nullopt;
      // With message A and then the end queued, the first call removes A, the second copies the
      // end and leaves it there, and so does every later one.
      if (ended && queue.size() == 1) return queue.front();
      item = std::move(queue.front());
      queue.pop_front();
    }
    // The reader may be paused on a full queue, so a removal signals that there is a free place
    // again.
    room.try_send(error_code{});
    return item;
  }

  bool has_item() {
    std::lock_guard lock(mutex);
    return !queue.empty();
  }

  bool full() {
    std::lock_guard lock(mutex);
    return queue.size() >= kReadAhead;
  }

  // Runs on the strand: drops the connection without a closing handshake.
  void abort() {
    error_code ignored;
    // Closing the socket makes a pending read fail, and closing room ends a reader paused on a
    // full queue. Either way the reader returns and gives up its share of Impl.
    tcp().socket().close(ignored);
    room.close();
  }

  Strand strand;
  std::shared_ptr<asio::ssl::context> tls_context;
  std::unique_ptr<websocket::stream<PlainStream>> plain;
  std::unique_ptr<websocket::stream<TlsStream>> tls;
  std::string url;  // without query
  // Longest wait for the strand's send or close to make progress.
  std::chrono::milliseconds idle{};
  std::mutex mutex;
  std::deque<WsRead> queue;
  bool ended = false;
  bool closing = false;  // close() has started; touched on the strand only
  Doorbell doorbell;  // rung when an item is queued
  Doorbell room;      // rung when an item is taken
};

namespace {

// Holding self keeps the stream alive while the loop runs, since ws refers into it. async_read
// also handles pings and the peer's close frame, so these are dealt with while the caller is not
// reading, up to the read-ahead limit.
template <class Ws>
asio::awaitable<void> read_messages(std::shared_ptr<WsConnection::Impl> self, Ws& ws) {
  for (;;) {
    while (self->full()) {
      auto [ec] = co_await self->room.async_receive(token());
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, token());
    // A read pending while our own close runs ends with that close.
    if (ec == websocket::error::closed || self->closing) {
      self->push(std::optional<WsMessage>(), true);
      co_return;
    }
    if (ec) {
      self->push(std::unexpected(self->transport_error(ec)), true);
      co_return;
    }
    self->push(WsMessage{!ws.got_text(), beast::buffers_to_string(buffer.data())}, false);
  }
}

template <class Ws>
asio::awaitable<std::expected<void, TransportError>> open_on(Ws& ws, WsConnection::Impl& impl,
                                                            const Endpoint& endpoint,
                                                            Clock::time_point deadline,
                                                            std::chrono::milliseconds idle) {
  auto fail = [&](std::string cause) {
    return std::unexpected(TransportError{ErrorKind::ws_connect, impl.url, std::move(cause)});
  };
  auto& tcp = beast::get_lowest_layer(ws);
  if (auto ec = co_await connect_tcp(tcp, endpoint, deadline)) co_return fail(cause_text(ec));
  if constexpr (std::is_same_v<Ws, websocket::stream<TlsStream>>) {
    if (auto ec = co_await handshake_tls(ws.next_layer(), endpoint, deadline)) {
      co_return fail(cause_text(ec, &ws.next_layer()));
    }
  }
  tcp.expires_never();  // the WebSocket stream keeps its own time-outs

  websocket::stream_base::timeout timeouts;
  auto remaining = deadline - Clock::now();
  // If the deadline has just passed, one clock tick stands in for a zero or negative time, so the
  // handshake times out almost at once.
  timeouts.handshake_timeout = remaining > Clock::duration::zero() ? remaining : Clock::duration(1);
  timeouts.idle_timeout = idle;
  // Beast pings a quiet peer before the idle limit runs out, so a live connection without messages
  // stays open.
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);

  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, endpoint.host_field, endpoint.target, token());
  if (ec) {
    std::string cause = cause_text(ec);
    if (ec == websocket::error::upgrade_declined) {
      cause += " (HTTP " + std::to_string(response.result_int()) + ")";
    }
    co_return fail(std::move(cause));
  }
  // After the handshake the closing handshake gets the same allowance.
  timeouts.handshake_timeout = std::chrono::duration_cast<Clock::duration>(idle);
  ws.set_option(timeouts);
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<void, TransportError>> open(std::shared_ptr<WsConnection::Impl> impl,
                                                         Endpoint endpoint,
                                                         std::chrono::milliseconds connect_timeout,
                                                         std::chrono::milliseconds idle) {
  // The deadline is fixed once for the steps that follow: with a limit of 10 s and 4 s spent on
  // connecting, the handshakes have 6 s left.
  auto deadline = Clock::now() + connect_timeout;
  std::expected<void, TransportError> opened;
  if (impl->tls) {
    opened = co_await open_on(*impl->tls, *impl, endpoint, deadline, idle);
    if (opened) asio::co_spawn(impl->strand, read_messages(impl, *impl->tls), asio::detached);
  } else {
    opened = co_await open_on(*impl->plain, *impl, endpoint, deadline, idle);
    if (opened) asio::co_spawn(impl->strand, read_messages(impl, *impl->plain), asio::detached);
  }
  co_return opened;
}

}  // namespace

WsConnection::WsConnection() = default;
WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::WsConnection(WsConnection&&) noexcept = default;

WsConnection& WsConnection::operator=(WsConnection&& other) noexcept {
  if (this != &other) {
    // The destructor of old drops the present connection once impl_ has been replaced. Without the
    // check for self-assignment, impl_ would already be empty when it is read back from other, and
    // the connection would be lost.
    WsConnection old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WsConnection::~WsConnection() {
  // The socket belongs to the strand, so the closing is posted there, and the captured share keeps
  // Impl alive until it has run.
  if (impl_) asio::post(impl_->strand, [impl = impl_] { impl->abort(); });
}

// pop comes before each wait and the channel stores a ring, so an item queued between the two is
// not missed. A ring left from an item already taken only causes another turn of the loop.
Task<WsRead> WsConnection::read() {
  if (!impl_) co_return std::optional<WsMessage>();
  for (;;) {
    if (auto item = impl_->pop()) co_return std::move(*item);
    auto [ec] = co_await impl_->doorbell.async_receive(token());
    if (ec) co_return std::unexpected(impl_->transport_error(ec));
  }
}

Task<void> WsConnection::wait_readable() {
  if (!impl_) co_return;
  while (!impl_->has_item()) {
    co_await impl_->doorbell.async_receive(asio::use_awaitable);
  }
}

// No value means that nothing has arrived yet. A value holding an empty optional means that the
// stream has ended, which is also the answer of a connection without impl_.
std::optional<WsRead> WsConnection::try_read() {
  if (!impl_) return WsRead(std::optional<WsMessage>());
  return impl_->pop();
}

namespace {

template <class Ws>
asio::awaitable<std::expected<void, TransportError>> write_on(Ws& ws, WsConnection::Impl& impl,
                                                             std::string text) {
  // The text lives in this coroutine's frame, so its bytes stay valid until async_write ends.
  // Beast permits one write at a time on a stream, so a caller must await one send before starting
  // the next.
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), token());
  if (ec) co_return std::unexpected(impl.transport_error(ec));
  co_return std::expected<void, TransportError>{};
}

template <class Ws>
asio::awaitable<std::expected<void, TransportError>> close_on(Ws& ws, WsConnection::Impl& impl) {
  // Set before the closing handshake starts, so that the reader on the same strand reports a read
  // that ends meanwhile as the end of the stream and not as an error.
  impl.closing = true;
  auto [ec] = co_await ws.async_close(websocket::close_code::normal, token());
  if (ec) co_return std::unexpected(impl.transport_error(ec));
  co_return std::expected<void, TransportError>{};
}

// Runs a send or close on the connection's strand. A small frame or the closing
// handshake that gets nowhere for the idle limit fails as timed out.
Task<std::expected<void, TransportError>> on_strand(WsConnection::Impl& impl,
                                                    Task<std::expected<void, TransportError>> op) {
  auto done = co_await common::await_on(impl.strand, std::move(op), impl.idle);
  // An empty done means that the limit struck; otherwise it holds the operation's own result,
  // which may be an error too.
  if (!done) co_return std::unexpected(impl.transport_error(beast::error::timeout));
  co_return std::move(*done);
}

}  // namespace

Task<std::expected<void, TransportError>> WsConnection::write_text(std::string text) {
  if (!impl_) co_return std::unexpected(TransportError{ErrorKind::ws_transport, {}, "not connected"});
  // This share keeps Impl while the call waits, even if the WsConnection is moved from or
  // destroyed meanwhile.
  auto impl = impl_;
  if (impl->tls) co_return co_await on_strand(*impl, write_on(*impl->tls, *impl, std::move(text)));
  co_return co_await on_strand(*impl, write_on(*impl->plain, *impl, std::move(text)));
}

Task<std::expected<void, TransportError>> WsConnection::close() {
  if (!impl_) co_return std::unexpected(TransportError{ErrorKind::ws_transport, {}, "not connected"});
  auto impl = impl_;
  if (impl->tls) co_return co_await on_strand(*impl, close_on(*impl->tls, *impl));
  co_return co_await on_strand(*impl, close_on(*impl->plain, *impl));
}

struct WsClient::Impl {
  asio::any_io_executor executor;
  ClientOptions options;
  std::shared_ptr<asio::ssl::context> tls;
};

WsClient::WsClient(asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  // Must come before the next line, which moves the options away.
  impl_->tls = make_tls_context(options.extra_ca_pem);
  impl_->options = std::move(options);
}

Task<std::expected<WsConnection, TransportError>> WsClient::connect(std::string url) const {
  auto endpoint = parse_endpoint(url, UrlFamily::ws);
  if (!endpoint) co_return std::unexpected(TransportError{ErrorKind::builder, {}, "invalid URL"});
  auto strand = asio::make_strand(impl_->executor);
  auto conn = std::make_shared<WsConnection::Impl>(
      strand, endpoint->tls ? impl_->tls : nullptr, redact_url(url));
  conn->idle = impl_->options.idle_timeout;
  // Resolving, connecting and both handshakes share the connect limit.
  const auto limit = impl_->options.connect_timeout;
  auto opened = co_await common::await_on(
      strand, open(conn, *endpoint, limit, impl_->options.idle_timeout), limit);
  if (!opened) {
    co_return std::unexpected(
        TransportError{ErrorKind::ws_connect, conn->url, cause_text(beast::error::timeout)});
  }
  if (!*opened) co_return std::unexpected(opened->error());
  co_return WsConnection(std::move(conn));
}

}  // namespace parlaneo::net
