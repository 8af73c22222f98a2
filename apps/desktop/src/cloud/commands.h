// The commands that the web interface invokes, and the dispatcher that routes
// an invocation to its command as a task of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/state.h"

namespace parlaneo::desktop {

// One call from the web interface.
struct Invocation {
  std::string cmd;
  nlohmann::json args;     // normally an object with camelCase keys
  bool raw_bytes = false;  // the call carried a byte payload instead of JSON
};

// Answers an invocation once: the JSON text of the result, or the error text.
using Responder = std::function<void(std::expected<std::string, std::string>)>;

// Takes the invocation and starts its command when the name is one of ours;
// false for any other name (the host then answers "Command {} not found").
bool invoke_handler(AppStatePtr st, AppHandle app, Invocation invocation, Responder respond);

// The reading of one command's keyed arguments, in the order the command reads
// them; the first failure ends the call with its text.
class ArgReader {
 public:
  ArgReader(const Invocation& invocation) : inv_(invocation) {}

  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_string(
      std::string_view key) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_int(std::string_view key) const;

 private:
  std::string fail(std::string_view key, std::string_view reason) const;
  // The value under the key (null pointer when absent and not required).
  std::expected<const nlohmann::json*, std::string> lookup(std::string_view key,
                                                           bool required) const;
  const Invocation& inv_;
};

// A command's success value as the JSON text that answers the call. Values of
// `nlohmann::json` are written with keys in byte order, `ordered_json` keeps
// its declared order.
struct JsonText {
  std::string text;
  JsonText(const nlohmann::json& value) : text(json_text(value)) {}
  JsonText(const nlohmann::ordered_json& value) : text(json_text(value)) {}
  static JsonText raw(std::string text) {
    JsonText out(nlohmann::json(nullptr));
    out.text = std::move(text);
    return out;
  }
};

using CommandResult = std::expected<JsonText, std::string>;

// Command bodies, with their arguments in the order the dispatcher reads them.
awaitable<CommandResult> get_session(AppStatePtr st);
awaitable<CommandResult> logout(AppHandle app, AppStatePtr st);
awaitable<CommandResult> list_devices(AppStatePtr st);
awaitable<CommandResult> login(AppHandle app, AppStatePtr st, std::string server_url,
                               std::string email, std::string password);
// The command "register" (a reserved word in C++).
awaitable<CommandResult> register_account(std::string server_url, std::string email,
                                          std::string password);
awaitable<CommandResult> send_login_code(AppStatePtr st, std::string server_url,
                                         std::string email);
awaitable<CommandResult> login_with_code(AppHandle app, AppStatePtr st, std::string email,
                                         std::string code, bool remember);
awaitable<CommandResult> qr_login_start(AppStatePtr st, bool remember);
awaitable<CommandResult> qr_login_poll(AppHandle app, AppStatePtr st, std::string qr_id,
                                       bool remember);

}  // namespace parlaneo::desktop
