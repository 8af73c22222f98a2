// The notification channel of the fake server: one coroutine reads what the
// client sends, another writes what is pushed, on the server's thread. A
// device's channels make it online; the channel answers pings and takes the
// device's acknowledgements of pushed transfers.
#include "fake_cloud_ws.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "crypto.h"

namespace parlaneo::fake_cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

struct WsSession;
using detail::now_rfc3339;

// What the tests see of the channels, guarded by its own mutex.
struct WsHub {
  // Stays in the hub after its channel has closed, so tests can still see how the channel ended
  // and what it received.
  struct Entry {
    FakeCloud::WsChannel channel;
    // Weak because the session owns its entry: a strong pointer back would form a cycle and keep
    // both alive for good.
    std::weak_ptr<WsSession> session;  // touched on the server thread only
  };
  // Pushes are made with impl.mu held and then lock this mutex. Code that holds this one must
  // therefore not lock impl.mu, or two threads can block each other.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::shared_ptr<Entry>> entries;
};

// One open channel. Lives on the server thread.
// Log lines of the fake-cloud program; tests of the program read them.
static void log_channel(std::string_view what, const std::string& who) {
  // Without a logger nothing is logged.
  if (auto logger = spdlog_logger()) logger->info("ws {} {}", what, who);
}

// Declared ahead because the inline members of WsSession call these two, while their bodies need
// the session or helpers defined further down.
void channel_closed(FakeCloud::Impl& impl, const FakeCloud::WsChannel& channel);
void client_said(FakeCloud::Impl& impl, struct WsSession& session, const std::string& text);

// Its state has no lock, because everything that touches it runs on the server thread. The read
// loop runs for the whole life of the channel, while a write loop is started only when there is
// something to send and ends when the outbox is empty. Each loop holds a shared_ptr, so the
// session lives until both are done.
struct WsSession : std::enable_shared_from_this<WsSession> {
  WsSession(FakeCloud::Impl& impl, beast::tcp_stream stream, std::shared_ptr<WsHub> hub,
            std::shared_ptr<WsHub::Entry> entry)
      : impl(impl), ws(std::move(stream)), hub(std::move(hub)), entry(std::move(entry)) {}

  FakeCloud::Impl& impl;
  websocket::stream<beast::tcp_stream> ws;
  std::shared_ptr<WsHub> hub;
  std::shared_ptr<WsHub::Entry> entry;
  std::string who;  // the account's e-mail, for log lines
  // A websocket stream allows one write at a time, so texts wait here and the write loop sends
  // them in order.
  std::deque<std::string> outbox;
  // True from the moment a write loop is started until it ends; keeps a second one from writing at
  // the same time.
  bool writing = false;
  // Once set, texts already queued still go out, but new ones are dropped.
  bool close_wanted = false;
  // Set when reading has failed or the channel is closed; the write loop then stops.
  bool ended = false;

  void send(std::string text) {
    if (ended || close_wanted) return;
    outbox.push_back(std::move(text));
    start_writer();
  }
  // Does not close at once: the write loop empties the outbox first and then sends the close
  // frame, so the two never overlap.
  void close() {
    if (ended || close_wanted) return;
    close_wanted = true;
    start_writer();
  }
  void start_writer() {
    if (writing) return;
    // Set before the coroutine is spawned, so that another send before its first step does not
    // start a second loop.
    writing = true;
    asio::co_spawn(ws.get_executor(), write_loop(shared_from_this()), asio::detached);
  }
  // The entry must be marked as not open before channel_closed is called, since that counts the
  // device's open channels. The hub's lock must be released by then too, as the count takes it
  // again.
  void mark_ended(bool by_client_close) {
    ended = true;
    {
      std::lock_guard lock(hub->mu);
      entry->channel.open = false;
      entry->channel.client_close_frame = by_client_close;
    }
    hub->changed.notify_all();
    log_channel(by_client_close ? "closed by client" : "ended", who);
    channel_closed(impl, entry->channel);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<WsSession> self) {
    constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
    while (!self->outbox.empty() && !self->ended) {
      // Moved into the coroutine's frame because the buffer only points at the text, which has to
      // live until the write is done.
      std::string text = std::move(self->outbox.front());
      self->outbox.pop_front();
      self->ws.text(true);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(text), no_throw);
      if (ec) break;
    }
    // A close() asked for during the last write is seen here, so it needs no write loop of its
    // own.
    if (self->close_wanted && !self->ended) {
      co_await self->ws.async_close(websocket::close_code::normal, no_throw);
    }
    self->writing = false;
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<WsSession> self) {
    constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws.async_read(buffer, no_throw);
      if (ec) {
        // The error is `closed` when the close handshake has been completed, whichever side began
        // it. It counts as the client's close only if this side had not asked for one; a dropped
        // connection does not count.
        self->mark_ended(ec == websocket::error::closed && !self->close_wanted);
        co_return;
      }
      // Binary messages are ignored and not recorded.
      if (!self->ws.got_text()) continue;
      std::string text = beast::buffers_to_string(buffer.data());
      log_channel("from " + self->who + ":", text);
      {
        std::lock_guard lock(self->hub->mu);
        // Recorded before it is acted on, so tests also see messages that client_said ignores. The
        // lock ends with this block because client_said locks impl.mu.
        self->entry->channel.received.push_back(text);
      }
      self->hub->changed.notify_all();
      client_said(self->impl, *self, text);
    }
  }
};

namespace {

std::shared_ptr<WsHub> hub_of(FakeCloud::Impl& impl) { return impl.ws_hub; }

// How many channels of the device are open.
std::size_t open_channels(FakeCloud::Impl& impl, const std::string& account_id,
                          const std::string& device_id) {
  // Locks the hub itself, so the caller must not hold that lock.
  auto hub = hub_of(impl);
  std::lock_guard lock(hub->mu);
  std::size_t n = 0;
  for (const auto& entry : hub->entries)
    n += entry->channel.open && entry->channel.account_id == account_id &&
         entry->channel.device_id == device_id;
  return n;
}

// Runs `act` on the server thread for every open session whose channel
// `wanted` picks.
std::size_t for_sessions(FakeCloud::Impl& impl,
                         const std::function<bool(const FakeCloud::WsChannel&)>& wanted,
                         std::function<void(WsSession&)> act) {
  // Can be called from any thread. The result is the number of channels picked now, not of texts
  // sent: the action runs later, and a session that is gone by then is skipped.
  auto hub = hub_of(impl);
  std::vector<std::shared_ptr<WsHub::Entry>> targets;
  {
    std::lock_guard lock(hub->mu);
    for (auto& entry : hub->entries) {
      // `wanted` runs under the hub's lock, so it must only look at the channel and not call back
      // into the hub.
      if (entry->channel.open && wanted(entry->channel)) targets.push_back(entry);
    }
  }
  for (auto& entry : targets) {
    // Each task has its own copy of `act` and shares the entry, so both outlive this call. The
    // weak pointer is locked inside the task, on the server thread.
    asio::post(impl.ioc, [entry, act] {
      if (auto session = entry->session.lock()) act(*session);
    });
  }
  return targets.size();
}

// The first channel of a device makes it online, and the account's other
// devices hear of it; the device is told of every transfer still pending for it.
void channel_opened(FakeCloud::Impl& impl, const FakeCloud::WsChannel& channel) {
  // A session without a device has no online state and no deliveries.
  if (channel.device_id.empty()) return;
  // The caller has already put this channel into the hub, so 1 means it is the only one. A second
  // channel of the same device gives 2 and is not announced.
  const bool first = open_channels(impl, channel.account_id, channel.device_id) == 1;
  std::string online;
  {
    std::lock_guard lock(impl.mu);
    auto* device = impl.device_locked(channel.account_id, channel.device_id);
    if (device && first) {
      device->online = true;
      nlohmann::ordered_json msg;
      msg["type"] = "device_online";
      msg["device_id"] = device->id;
      msg["name"] = device->name;
      msg["platform"] = device->platform;
      online = msg.dump();
    }
    // Points into impl.transfers, which is sound only while mu is held to the end of this block.
    std::vector<const FakeCloud::StoredTransfer*> waiting;
    for (const auto& [id, transfer] : impl.transfers)
      if (transfer.account_id == channel.account_id) waiting.push_back(&transfer);
    // The map is keyed by id, which says nothing about age; sorting by seq lets the device hear of
    // the transfers in the order they were made.
    std::sort(waiting.begin(), waiting.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
    for (const auto* transfer : waiting) push_pending_locked(impl, *transfer, channel.device_id);
  }
  // Empty when the device is unknown or already had a channel open; then there is nothing to
  // announce.
  if (!online.empty()) push_to_others(impl, channel.account_id, channel.device_id, online);
}

}  // namespace

// When a device's last channel ends it is offline, seen last now, and the
// account's other devices hear of it.
void channel_closed(FakeCloud::Impl& impl, const FakeCloud::WsChannel& channel) {
  // The ended channel is already marked as not open, so it is not counted. A device with two
  // channels that loses one still has a count of 1 and stays online.
  if (channel.device_id.empty() || open_channels(impl, channel.account_id, channel.device_id) > 0)
    return;
  {
    std::lock_guard lock(impl.mu);
    auto* device = impl.device_locked(channel.account_id, channel.device_id);
    // For a device no longer known there is nothing to mark, and the others are not told.
    if (!device) return;
    device->online = false;
    device->last_seen_at = now_rfc3339();
    impl.save_device_locked(channel.account_id, *device);
  }
  nlohmann::ordered_json msg;
  msg["type"] = "device_offline";
  msg["device_id"] = channel.device_id;
  push_to_others(impl, channel.account_id, channel.device_id, msg.dump());
}

// Answers a ping; an "ack" tells that the device heard of the transfer.
void client_said(FakeCloud::Impl& impl, WsSession& session, const std::string& text) {
  // With exceptions turned off, malformed JSON gives a discarded value, and such a message is
  // ignored without ending the channel.
  const auto msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;
  const auto type = msg.find("type");
  if (type == msg.end() || !type->is_string()) return;
  if (*type == "ping") {
    session.send(R"({"type":"pong"})");
    return;
  }
  const auto transfer_id = msg.find("transfer_id");
  if (*type != "ack" || transfer_id == msg.end() || !transfer_id->is_string()) return;
  const auto& channel = session.entry->channel;  // its ids never change
  std::lock_guard lock(impl.mu);
  auto it = impl.transfers.find(transfer_id->get<std::string>());
  if (it == impl.transfers.end() || it->second.account_id != channel.account_id) return;
  // Only a delivery still "pending" is changed by this; an acknowledgement that comes after the
  // download began leaves the state alone.
  advance_delivery_locked(impl, it->second, channel.device_id, "notified");
}

std::shared_ptr<WsHub> make_ws_hub() { return std::make_shared<WsHub>(); }

// The filter may capture by reference because it runs within this call. The action runs later on
// the server thread, so it owns its text and each session sends a copy.
std::size_t push_to_account(FakeCloud::Impl& impl, const std::string& account_id,
                            std::string text) {
  return for_sessions(
      impl, [&](const FakeCloud::WsChannel& c) { return c.account_id == account_id; },
      [text = std::move(text)](WsSession& session) { session.send(text); });
}

std::size_t push_to_device(FakeCloud::Impl& impl, const std::string& account_id,
                           const std::string& device_id, std::string text) {
  // Sessions without a device have an empty id too, so without this check an empty id would match
  // all of the account's channels of that kind.
  if (device_id.empty()) return 0;
  return for_sessions(
      impl,
      [&](const FakeCloud::WsChannel& c) {
        return c.account_id == account_id && c.device_id == device_id;
      },
      [text = std::move(text)](WsSession& session) { session.send(text); });
}

// Channels without a device differ from the given id as well, so they are told too.
std::size_t push_to_others(FakeCloud::Impl& impl, const std::string& account_id,
                           const std::string& device_id, std::string text) {
  return for_sessions(
      impl,
      [&](const FakeCloud::WsChannel& c) {
        return c.account_id == account_id && c.device_id != device_id;
      },
      [text = std::move(text)](WsSession& session) { session.send(text); });
}

bool is_websocket_request(const http::request<http::string_body>& req) {
  return websocket::is_upgrade(req);
}

// Finds the session by the token in the query, refuses the request with plain HTTP if there is
// none, and otherwise performs the handshake, enters the channel in the hub and reads until it
// ends.
asio::awaitable<void> serve_websocket(FakeCloud::Impl& impl, beast::tcp_stream stream,
                                      http::request<http::string_body> req) {
  constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
  const std::string target(req.target());
  const auto q = target.find('?');
  const std::string path = target.substr(0, q);
  std::optional<std::string> account_id;
  std::string device_id;
  std::string who;
  if (path == "/ws" && q != std::string::npos) {
    const std::string query = target.substr(q + 1);
    const auto at = query.find("token=");
    // The name must begin the query or follow a "&": "v=1&token=abc" has it at 4 and gives "abc",
    // while "mytoken=abc" is refused. All that follows counts as the token, so it must be the last
    // parameter.
    if (at == 0 || (at != std::string::npos && query[at - 1] == '&')) {
      if (auto session = impl.session_of_token(query.substr(at + 6))) {
        account_id = session->account_id;
        device_id = session->device_id;
        std::lock_guard lock(impl.mu);
        if (auto* account = impl.account_by_id_locked(*account_id)) who = account->email;
      }
    }
  }
  if (!account_id) {
    // The right path without a valid token gets 401, any other path 404.
    const bool known = path == "/ws";
    log_request(req.method_string(), target, known ? "401" : "404");
    http::response<http::string_body> res{
        known ? http::status::unauthorized : http::status::not_found, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = known ? R"({"error":"未授权"})" : R"({"error":"请求的地址不存在"})";
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, no_throw);
    beast::error_code ignored;
    // The reply announced that the connection ends. An error here is ignored, as the client may
    // already have gone.
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return;
  }

  auto hub = hub_of(impl);
  auto entry = std::make_shared<WsHub::Entry>();
  entry->channel.account_id = *account_id;
  entry->channel.device_id = device_id;
  // The websocket stream has timeouts of its own, set below; the deadline of the TCP stream is
  // turned off before the move so that it does not end a long-lived channel.
  stream.expires_never();
  auto session = std::make_shared<WsSession>(impl, std::move(stream), hub, entry);
  session->who = who;
  session->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto [ec] = co_await session->ws.async_accept(req, no_throw);
  log_request(req.method_string(), target, ec ? "(WebSocket handshake failed)" : "101");
  // A failed handshake ends before the entry is added, so tests never see such a channel.
  if (ec) co_return;
  // Set before the entry is added to the hub, so that no push can pick an entry that has no
  // session yet.
  entry->session = session;
  {
    std::lock_guard lock(hub->mu);
    hub->entries.push_back(entry);
  }
  hub->changed.notify_all();
  log_channel("open", who);
  // Must come after the entry is in the hub: it counts the device's channels there, and the
  // pending transfers it pushes find the session through it.
  channel_opened(impl, entry->channel);
  co_await WsSession::read_loop(session);
}

// ---- FakeCloud

std::vector<FakeCloud::WsChannel> FakeCloud::ws_channels() const {
  auto hub = hub_of(*impl_);
  std::lock_guard lock(hub->mu);
  // In the order the channels were opened, closed ones included.
  std::vector<WsChannel> out;
  for (auto& entry : hub->entries) out.push_back(entry->channel);
  return out;
}

std::size_t FakeCloud::push(const std::string& account_id, std::string text) {
  return for_sessions(
      *impl_, [&](const WsChannel& c) { return c.account_id == account_id; },
      [text = std::move(text)](WsSession& session) { session.send(text); });
}

// Looks for the device across all accounts; an empty id picks no channel.
std::size_t FakeCloud::push_to_device(const std::string& device_id, std::string text) {
  return for_sessions(
      *impl_, [&](const WsChannel& c) { return !device_id.empty() && c.device_id == device_id; },
      [text = std::move(text)](WsSession& session) { session.send(text); });
}

// Only asks for the closing and returns before it has happened; wait_for_ws can wait for the
// channels to show as closed.
void FakeCloud::close_ws(const std::string& account_id) {
  for_sessions(
      *impl_, [&](const WsChannel& c) { return c.account_id == account_id; },
      [](WsSession& session) { session.close(); });
}

// Checks `ready` at once and again after each change, and returns false if it still does not hold
// when the time is up. `ready` runs under the hub's lock, so it must judge by the list it is given
// and not call ws_channels or push, which lock the hub again.
bool FakeCloud::wait_for_ws(const std::function<bool(const std::vector<WsChannel>&)>& ready,
                            std::chrono::milliseconds timeout) const {
  auto hub = hub_of(*impl_);
  std::unique_lock lock(hub->mu);
  return hub->changed.wait_for(lock, timeout, [&] {
    std::vector<WsChannel> channels;
    for (auto& entry : hub->entries) channels.push_back(entry->channel);
    return ready(channels);
  });
}

}  // namespace parlaneo::fake_cloud
