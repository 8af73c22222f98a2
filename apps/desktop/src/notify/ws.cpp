// The WebSocket notification channel.
#include "cloud/url_path.h"
#include "notify/ws.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <variant>

#include "cloud/api.h"
#include "core/logging.h"
#include "core/services.h"
#include "core/starters.h"
#include "parlaneo/common/await_on.h"
#include "parlaneo/net/ws.h"
#include "transfers/lan_reception.h"

namespace parlaneo::desktop {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using ReadOutcome = std::expected<void, std::string>;

spdlog::logger& ws_log() { return log_target("parlaneo_desktop::ws"); }

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty pattern matches at each position and the loop
// would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void emit(const AppStatePtr& st, std::string_view name, const json& payload) {
  (void)emit_event(st->app, name, json_text(payload));
}

// Finishes once `ws_generation` leaves `generation`: compared at once, then
// after every `period`.
awaitable<void> stop_watch(AppStatePtr st, std::uint64_t generation,
                           std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The generation is polled, so a change is noticed up to about one `period` late. The watcher
  // only finishes; the read loop then compares the generation again itself.
  while (st->ws_generation.load() == generation) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// A `due` that has already passed completes the wait at once.
awaitable<void> wait_until(Clock::time_point due) {
  asio::steady_timer timer(co_await asio::this_coro::executor, due);
  co_await timer.async_wait(asio::use_awaitable);
}

// Acts on one pushed message; for a new transfer also answers "ack".
awaitable<ReadOutcome> handle_message(net::WsConnection& connection, const AppStatePtr& st,
                                      ServerMsg msg) {
  // A Pong matches none of the branches and falls through to success, so it has no effect beyond
  // having been read.
  if (auto* online = std::get_if<DeviceOnline>(&msg)) {
    emit(st, "device-online",
         json{{"device_id", online->device_id},
              {"name", online->name},
              {"platform", online->platform}});
  } else if (auto* offline = std::get_if<DeviceOffline>(&msg)) {
    emit(st, "device-offline", json{{"device_id", offline->device_id}});
  } else if (auto* updated = std::get_if<TransferUpdated>(&msg)) {
    emit(st, "transfer-updated",
         json{{"transfer_id", updated->transfer_id},
              {"device_id", updated->device_id ? json(*updated->device_id) : json(nullptr)},
              {"state", transfer_state_name(updated->state)}});
  } else if (auto* transfer = std::get_if<NewTransfer>(&msg)) {
    emit(st, "incoming",
         json{{"transfer_id", transfer->transfer_id},
              {"file_name", transfer->file_name},
              {"size", transfer->size}});
    // When a file received directly already matches the digest and size, its path is reported as
    // complete and no cloud download is started. The HTTP acknowledgement runs detached, so the
    // read loop does not wait for the server's answer.
    if (auto path = whole_direct_file(*st, transfer->sha256, transfer->size)) {
      emit(st, "receive-complete",
           json{{"transfer_id", transfer->transfer_id},
                {"name", transfer->file_name},
                {"path", *path},
                {"direct", true}});
      spawn_detached(post_transfer_ack_task(st, transfer->transfer_id));
    } else {
      spawn_download_once(st, "transfer", transfer->transfer_id, transfer->file_name,
                          transfer->size, transfer->sha256, true);
    }
    // This answer goes out over the channel in both cases, before any started download needs to be
    // finished. A failed send is returned as an error, which ends the read loop and leads the
    // manager to reconnect.
    std::string ack = encode_ws_client_msg(Ack{transfer->transfer_id});
    auto sent = co_await connection.write_text(std::move(ack));
    if (!sent) co_return std::unexpected(net::describe(sent.error()));
  }
  co_return ReadOutcome{};
}

// Records the manager's report; a stale manager only clears its own report.
void set_status(AppState& st, std::uint64_t generation, bool connected) {
  // Generation and flag share one number, the flag in the lowest bit: generation 7 gives 15 when
  // connected and 14 when not. A single store keeps a reader from seeing the flag of one manager
  // with the generation of another.
  st.ws_status.store(generation * 2 + (connected ? 1 : 0));
}
void clear_stale_status(AppState& st, std::uint64_t generation) {
  std::uint64_t mine = generation * 2 + 1;
  // The exchange succeeds only while the status still holds this manager's own "connected" value.
  // For generation 7 it turns 15 into 14, but a 17 stored by generation 8 stays as it is.
  st.ws_status.compare_exchange_strong(mine, generation * 2);
}

void emit_status(const AppStatePtr& st, bool connected) {
  emit(st, "ws-status", json{{"connected", connected}});
}

}  // namespace

std::string ws_channel_url(std::string_view server_url, std::string_view access_token) {
  std::string base(server_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  replace_all(base, "https://", "wss://");
  replace_all(base, "http://", "ws://");
  base += "/ws?token=";
  base += access_token;
  return base;
}

std::string hide_secret(std::string text, std::string_view secret) {
  // The check is required, because replace_all does not end on an empty pattern.
  if (!secret.empty()) replace_all(text, secret, "***");
  return text;
}

// Each pass looks for one ready source and acts on it, or sleeps until something may be ready.
// Pings and acknowledgements are both written and awaited from this one coroutine, so two writes
// never overlap.
awaitable<std::expected<void, std::string>> ws_read_loop(net::WsConnection connection,
                                                         AppStatePtr st, std::uint64_t generation,
                                                         WsTimings timings) {
  using namespace asio::experimental::awaitable_operators;
  Clock::time_point next_ping = Clock::now() + timings.ping_interval;
  std::minstd_rand pick(std::random_device{}());

  for (;;) {
    // Examine the three sources in cyclic order from a random start.
    enum class Ready { none, stop, tick, item } ready = Ready::none;
    std::optional<net::WsRead> item;
    // The random start keeps a source that is always ready from starving the others; under a
    // steady flow of messages a fixed order could put off pings or the stop check. With a start of
    // 2 the order is message, stop, ping.
    const unsigned first = pick() % 3;
    for (unsigned k = 0; k < 3 && ready == Ready::none; ++k) {
      switch ((first + k) % 3) {
        case 0:
          if (st->ws_generation.load() != generation) ready = Ready::stop;
          break;
        case 1:
          if (Clock::now() >= next_ping) ready = Ready::tick;
          break;
        default:
          // try_read takes the message off the connection, so it is called only when no other
          // source was found ready in this pass. A message taken here is therefore always the one
          // handled below.
          if ((item = connection.try_read())) ready = Ready::item;
          break;
      }
    }

    switch (ready) {
      case Ready::none: {
        // Wait for any of them, then examine again. Waiting consumes nothing.
        auto stop = stop_watch(st, generation, timings.stop_check);
        auto tick = wait_until(next_ping);
        auto readable = connection.wait_readable();
        // The first wait to finish cancels the other two. Which one it was does not matter, as the
        // next pass examines the sources afresh and creates new waits.
        auto any = std::move(stop) || std::move(tick) || std::move(readable);
        co_await std::move(any);
        break;
      }
      case Ready::stop:
        co_return ReadOutcome{};
      case Ready::tick: {
        // Counted from the due time rather than from now, so that lateness does not add up. After
        // a stall longer than one interval, the overdue pings follow on successive ticks.
        next_ping += timings.ping_interval;
        std::string ping = encode_ws_client_msg(Ping{});
        auto sent = co_await connection.write_text(std::move(ping));
        if (!sent) co_return std::unexpected(net::describe(sent.error()));
        break;
      }
      case Ready::item: {
        // The three layers are told apart in order: an error ends the loop with its text, an empty
        // value means an orderly close, and otherwise there is a message to take.
        if (!*item) co_return std::unexpected(net::describe(item->error()));
        if (!**item) co_return ReadOutcome{};  // the server closed the channel
        net::WsMessage message = std::move(***item);
        // This leaves the switch, not the loop: binary frames, and below also text that cannot be
        // decoded, are skipped while the channel stays open.
        if (message.binary) break;
        auto decoded = decode_server_msg(message.data);
        if (!decoded) break;
        auto handling = handle_message(connection, st, std::move(*decoded));
        auto handled = co_await std::move(handling);
        if (!handled) co_return handled;
        break;
      }
    }
  }
}

// Each round reads the session and server URL again, so a changed token or address takes effect at
// the next attempt. Without a session the manager ends instead of waiting for one.
awaitable<void> run_ws_manager(AppStatePtr st, std::uint64_t generation, WsTimings timings) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<net::WsClient> client;  // made at the first attempt
  auto delay = timings.retry_initial;
  for (;;) {
    if (st->ws_generation.load() != generation) co_return;
    auto session = co_await st->get_session_snapshot();
    if (!session) co_return;
    const std::string token = session->access_token;
    std::string url = ws_channel_url(st->server_url_snapshot(), token);
    // The session copy is released before the connection is served, which may take long. Only the
    // token is kept, to mask it in log lines.
    session.reset();

    if (!client) client.emplace(Runtime::get().workers().get_executor());
    auto opened = co_await client->connect(std::move(url));
    if (opened) {
      // An opened channel resets the back-off, so the first retry after a later break waits
      // `retry_initial` again.
      delay = timings.retry_initial;
      st->ws_opened_at.store(std::chrono::steady_clock::now());
      set_status(*st, generation, true);
      emit_status(st, true);
      auto loop = ws_read_loop(std::move(*opened), st, generation, timings);
      auto ended = co_await std::move(loop);
      if (!ended) ws_log().debug("WS 断开: {}", hide_secret(ended.error(), token));
      // A superseded manager emits no "ws-status", since its late "false" could contradict what
      // its successor has reported. It only clears its own mark.
      if (st->ws_generation.load() == generation) {
        set_status(*st, generation, false);
        emit_status(st, false);
      } else {
        clear_stale_status(*st, generation);
      }
    } else {
      ws_log().debug("WS 连接失败: {}", hide_secret(net::describe(opened.error()), token));
    }

    if (st->ws_generation.load() != generation) co_return;
    if (timings.on_retry_wait) timings.on_retry_wait(delay);
    asio::steady_timer timer(executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    // With the default clocks, failed attempts in a row wait 1, 2, 4, 8, 16 and then 30 seconds
    // each time. The generation is compared again after the wait, so a stopped manager may linger
    // for one delay.
    delay = std::min(delay * 2, timings.retry_max);
  }
}

awaitable<void> ws_connection_manager(AppStatePtr st, std::uint64_t generation) {
  // On a strand, so that the waits of one read-loop pass never run in parallel.
  auto strand = asio::make_strand(Runtime::get().workers());
  auto manager = run_ws_manager(std::move(st), generation, WsTimings{});
  // It ends by itself at a change of the generation; its connects and sends are bounded
  // by the WebSocket client's limits.
  co_await common::await_on(strand, std::move(manager), common::kOwnStepLimits);
}

// The request has no body, and a failure is dropped here without a retry.
awaitable<void> post_transfer_ack_task(AppStatePtr st, std::string transfer_id) {
  std::string path = api_path("/api/v1/transfers/", transfer_id, "/ack");
  auto request = api_request_json(std::move(st), Method::post, std::move(path), std::nullopt);
  auto answer = co_await std::move(request);
  (void)answer;
}

bool ws_status_snapshot(const AppState& st) { return (st.ws_status.load() & 1) != 0; }

void reemit_ws_status(const AppStatePtr& st) { emit_status(st, ws_status_snapshot(*st)); }

}  // namespace parlaneo::desktop
