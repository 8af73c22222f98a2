// Turns a started host into the running client: configuration, HTTP client,
// the shared state, the restored session and the background tasks.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/state.h"

namespace parlaneo::desktop {

// An orderly stop of start-up: the caller prints "<message>: <error>" to the
// standard error stream and exits with status 101.
struct StartupStop {
  std::string message;
  std::string error;
};

// Makes the HTTP client that every server call shares.
std::expected<std::shared_ptr<net::HttpClient>, std::string> create_http_client();

std::expected<AppStatePtr, StartupStop> setup(AppHandle app);

}  // namespace parlaneo::desktop
