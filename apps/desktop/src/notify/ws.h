// The server's notification channel: the channel URL, the read loop that turns
// pushed messages into events, downloads and acknowledgements, the connection
// manager that keeps the channel open with back-off, and the last reported
// channel state for pages that start listening late.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/state.h"
#include "notify/ws_messages.h"

namespace parlaneo::net {
class WsConnection;
}

namespace parlaneo::desktop {

// The channel's clocks. The program uses the defaults; tests shorten them.
struct WsTimings {
  std::chrono::milliseconds ping_interval{30'000};  // first "ping" one interval after opening
  std::chrono::milliseconds stop_check{400};        // generation re-check while idle
  std::chrono::milliseconds retry_initial{1'000};   // first wait after an attempt
  std::chrono::milliseconds retry_max{30'000};      // doubling stops here
  // Told every wait before it is slept.
  std::function<void(std::chrono::milliseconds)> on_retry_wait;
};

// The server URL without its trailing "/", every "https://" made "wss://",
// then every "http://" made "ws://", followed by "/ws?token=" and the token as
// it is.
std::string ws_channel_url(std::string_view server_url, std::string_view access_token);

// The text with every occurrence of `secret` replaced by "***" (unchanged when
// the secret is empty). Log lines of the channel pass through it.
std::string hide_secret(std::string text, std::string_view secret);

// Serves one open connection until the server ends it (success), reading or
// sending fails (the error's text), or `ws_generation` leaves `generation`
// (success; the connection is dropped without a closing handshake).
awaitable<std::expected<void, std::string>> ws_read_loop(net::WsConnection connection,
                                                         AppStatePtr st, std::uint64_t generation,
                                                         WsTimings timings = {});

// The connection manager with the given clocks; ws_connection_manager (in
// services.h) runs it with the defaults. Runs on a strand of its own.
awaitable<void> run_ws_manager(AppStatePtr st, std::uint64_t generation, WsTimings timings);

// Acknowledges one transfer to the server; the answer is ignored.
awaitable<void> post_transfer_ack_task(AppStatePtr st, std::string transfer_id);

// The state last reported with "ws-status" by the current manager (false
// before any report and after the channel was given up).
bool ws_status_snapshot(const AppState& st);
// Emits "ws-status" once more with that state, for a page that subscribed
// after the channel changed.
void reemit_ws_status(const AppStatePtr& st);

}  // namespace parlaneo::desktop
