/*
 * Runs a command that the web interface calls by name. invoke_handler looks the name up in a table
 * built once, then starts a detached coroutine that owns the invocation; the table entry reads its
 * arguments through ArgReader, starts the command, and the result or error text goes to the
 * responder. Arguments are read before the command starts, so a wrong one ends the call without
 * any effect. Each argument error carries the key and the command name. get_session, the one
 * command implemented here, answers from local state alone.
 */
#include "cloud/commands.h"

#include <fmt/format.h>
#include <map>
#include <utility>
#include <vector>

#include "cloud/cloud_commands.h"
#include "cloud/update_commands.h"
#include "core/records.h"

namespace parlaneo::desktop {

namespace {

using Body = std::function<awaitable<CommandResult>(AppStatePtr, AppHandle, const ArgReader&)>;

// How the JSON reader names a value that had the wrong kind.
std::string describe(const nlohmann::json& v) {
  // Scalars are shown with their value, while arrays and objects are named by kind only, which
  // keeps their content out of the message.
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    // Parsed numbers without a minus sign have this type. Reading them as unsigned keeps values
    // above the signed range right, such as 18446744073709551615.
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", json_text(v));
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// Reads one argument into `name`, or ends the command with the reading's error.
#define READ_ARG(name, reading)                                      \
  auto name = (reading);                                             \
  if (!name) co_return std::unexpected(std::move(name.error()))

// A command whose one argument is a string under `key`.
Body by_id(std::string key, awaitable<CommandResult> (*command)(AppStatePtr, std::string)) {
  // The key is owned by the closure, because the entry lives in the table long after by_id has
  // returned. The closure is no coroutine: it reads the argument at once and does not touch args
  // or its captures after returning.
  return [key = std::move(key), command](AppStatePtr st, AppHandle,
                                         const ArgReader& args) -> awaitable<CommandResult> {
    auto value = args.string(key);
    // The caller expects an awaitable even for an error, so a small coroutine supplies one. It
    // takes the text as a parameter, which moves it into the coroutine's own frame; a captured
    // text would die with the temporary lambda.
    if (!value) return [](std::string error) -> awaitable<CommandResult> {
      co_return std::unexpected(std::move(error));
    }(std::move(value.error()));
    // The command's own awaitable is passed on without a further coroutine around it.
    return command(std::move(st), std::move(*value));
  };
}

const std::map<std::string, Body, std::less<>>& command_table() {
  // Built on the first call and constant from then on, so references to its entries stay valid for
  // detached commands that are still running.
  static const std::map<std::string, Body, std::less<>> table = {
      {"get_session",
       [](AppStatePtr st, AppHandle, const ArgReader&) { return get_session(std::move(st)); }},
      {"logout",
       [](AppStatePtr st, AppHandle app, const ArgReader&) {
         return logout(std::move(app), std::move(st));
       }},
      {"list_devices",
       [](AppStatePtr st, AppHandle, const ArgReader&) { return list_devices(std::move(st)); }},
      {"login",
       [](AppStatePtr st, AppHandle app, const ArgReader& args) -> awaitable<CommandResult> {
         // The readings run in order and the first failure ends the command: if email and password
         // are both missing, only email is reported.
         READ_ARG(server_url, args.string("serverUrl"));
         READ_ARG(email, args.string("email"));
         READ_ARG(password, args.string("password"));
         co_return co_await login(std::move(app), std::move(st), std::move(*server_url),
                                  std::move(*email), std::move(*password));
       }},
      {"register",
       [](AppStatePtr, AppHandle, const ArgReader& args) -> awaitable<CommandResult> {
         // Works without the shared state, which is why invoke_handler lets this command through
         // when there is none.
         READ_ARG(server_url, args.string("serverUrl"));
         READ_ARG(email, args.string("email"));
         READ_ARG(password, args.string("password"));
         co_return co_await register_account(std::move(*server_url), std::move(*email),
                                             std::move(*password));
       }},
      {"send_login_code",
       [](AppStatePtr st, AppHandle, const ArgReader& args) -> awaitable<CommandResult> {
         READ_ARG(server_url, args.string("serverUrl"));
         READ_ARG(email, args.string("email"));
         co_return co_await send_login_code(std::move(st), std::move(*server_url),
                                            std::move(*email));
       }},
      {"login_with_code",
       [](AppStatePtr st, AppHandle app, const ArgReader& args) -> awaitable<CommandResult> {
         READ_ARG(email, args.string("email"));
         READ_ARG(code, args.string("code"));
         READ_ARG(remember, args.boolean("remember"));
         // The reading yields an expected value, so the star takes the plain bool out of it.
         co_return co_await login_with_code(std::move(app), std::move(st), std::move(*email),
                                            std::move(*code), *remember);
       }},
      {"qr_login_start",
       [](AppStatePtr st, AppHandle, const ArgReader& args) -> awaitable<CommandResult> {
         READ_ARG(remember, args.boolean("remember"));
         co_return co_await qr_login_start(std::move(st), *remember);
       }},
      {"qr_login_poll",
       [](AppStatePtr st, AppHandle app, const ArgReader& args) -> awaitable<CommandResult> {
         READ_ARG(qr_id, args.string("qrId"));
         READ_ARG(remember, args.boolean("remember"));
         co_return co_await qr_login_poll(std::move(app), std::move(st), std::move(*qr_id),
                                          *remember);
       }},
      {"install_update",
       [](AppStatePtr st, AppHandle, const ArgReader&) { return install_update(std::move(st)); }},
      {"cloud_list",
       [](AppStatePtr st, AppHandle, const ArgReader& args) -> awaitable<CommandResult> {
         // The reading holds an optional inside an expected value. The check covers only a wrong
         // type; an absent or null argument passes and reaches the command as an empty optional.
         READ_ARG(folder_id, args.optional_string("folderId"));
         READ_ARG(q, args.optional_string("q"));
         co_return co_await cloud_list(std::move(st), std::move(*folder_id), std::move(*q));
       }},
      {"folder_create",
       [](AppStatePtr st, AppHandle, const ArgReader& args) -> awaitable<CommandResult> {
         READ_ARG(parent_id, args.optional_string("parentId"));
         READ_ARG(name, args.string("name"));
         co_return co_await folder_create(std::move(st), std::move(*parent_id), std::move(*name));
       }},
      {"folder_delete", by_id("folderId", folder_delete)},
      {"file_update",
       [](AppStatePtr st, AppHandle, const ArgReader& args) -> awaitable<CommandResult> {
         READ_ARG(file_id, args.string("fileId"));
         // Absent and null arrive alike, so the command cannot tell a field left out from one set
         // to null.
         READ_ARG(name, args.optional_string("name"));
         READ_ARG(folder_id, args.optional_string("folderId"));
         co_return co_await file_update(std::move(st), std::move(*file_id), std::move(*name),
                                        std::move(*folder_id));
       }},
      {"file_delete", by_id("fileId", file_delete)},
      {"file_restore", by_id("fileId", file_restore)},
      {"file_purge", by_id("fileId", file_purge)},
      {"trash_list",
       [](AppStatePtr st, AppHandle, const ArgReader&) { return trash_list(std::move(st)); }},
      {"usage", [](AppStatePtr st, AppHandle, const ArgReader&) { return usage(std::move(st)); }},
      {"thumb_url", by_id("fileId", thumb_url)},
      {"share_create",
       [](AppStatePtr st, AppHandle, const ArgReader& args) -> awaitable<CommandResult> {
         READ_ARG(file_id, args.string("fileId"));
         // An absent or null number is passed on as empty; no default is put in here.
         READ_ARG(hours, args.optional_int("expiresHours"));
         co_return co_await share_create(std::move(st), std::move(*file_id), *hours);
       }},
      {"share_revoke", by_id("shareId", share_revoke)},
      {"send_file",
       [](AppStatePtr st, AppHandle, const ArgReader& args) -> awaitable<CommandResult> {
         READ_ARG(path, args.string("path"));
         READ_ARG(folder_id, args.optional_string("folderId"));
         // This flag is required: leaving it out is an error and does not count as false.
         READ_ARG(send_to_devices, args.boolean("sendToDevices"));
         co_return co_await send_file(std::move(st), std::move(*path), std::move(*folder_id),
                                      *send_to_devices);
       }},
      {"list_transfers", by_id("direction", list_transfers)},
      {"redownload", by_id("transferId", redownload)},
      {"download_cloud_file", by_id("fileId", download_cloud_file)},
      {"send_cloud_file", by_id("fileId", send_cloud_file)},
  };
  return table;
}

#undef READ_ARG

}  // namespace

// A login without an email gives: invalid args `email` for command `login`: command login missing
// required key email.
std::string ArgReader::fail(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, inv_.cmd, reason);
}

std::expected<const nlohmann::json*, std::string> ArgReader::lookup(std::string_view key,
                                                                    bool required) const {
  // A bytes payload has no named arguments, so the lookup fails even for an optional key instead
  // of reporting it absent.
  if (inv_.raw_bytes) {
    return std::unexpected(fail(key, fmt::format("command {} expected a value for key {} but the "
                                                 "IPC call used a bytes payload",
                                                 inv_.cmd, key)));
  }
  const nlohmann::json* value = nullptr;
  // Arguments that are no object, such as null, count as having no keys: optional ones are then
  // absent and required ones fail below.
  if (inv_.args.is_object()) {
    auto it = inv_.args.find(key);
    if (it != inv_.args.end()) value = &*it;
  }
  // Only an absent key is missing. A key set to null is found and returned, and the typed readers
  // decide what null means.
  if (!value && required) {
    return std::unexpected(
        fail(key, fmt::format("command {} missing required key {}", inv_.cmd, key)));
  }
  // Null here means an optional key that is absent. Otherwise the pointer leads into the
  // invocation's arguments and is valid only as long as they are.
  return value;
}

std::expected<std::string, std::string> ArgReader::string(std::string_view key) const {
  auto found = lookup(key, true);
  if (!found) return std::unexpected(std::move(found.error()));
  // Safe to dereference, since a required lookup returns an error and not a null pointer when the
  // key is absent.
  const nlohmann::json* v = *found;
  if (!v->is_string()) {
    return std::unexpected(fail(key, fmt::format("invalid type: {}, expected a string", describe(*v))));
  }
  return v->get<std::string>();
}

std::expected<bool, std::string> ArgReader::boolean(std::string_view key) const {
  auto found = lookup(key, true);
  if (!found) return std::unexpected(std::move(found.error()));
  const nlohmann::json* v = *found;
  // Only a JSON boolean passes; 1 and "true" are refused with their kind and value in the message.
  if (!v->is_boolean()) {
    return std::unexpected(fail(key, fmt::format("invalid type: {}, expected a boolean", describe(*v))));
  }
  return v->get<bool>();
}

std::expected<std::optional<std::string>, std::string> ArgReader::optional_string(
    std::string_view key) const {
  auto found = lookup(key, false);
  if (!found) return std::unexpected(std::move(found.error()));
  const nlohmann::json* v = *found;
  // The pointer is tested first, because it is null for an absent key.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) {
    return std::unexpected(fail(key, fmt::format("invalid type: {}, expected a string", describe(*v))));
  }
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::optional<std::int64_t>, std::string> ArgReader::optional_int(
    std::string_view key) const {
  auto found = lookup(key, false);
  if (!found) return std::unexpected(std::move(found.error()));
  const nlohmann::json* v = *found;
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  // is_number_integer also holds for unsigned values, so the second test leaves only the signed
  // ones, which need no range check.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    return std::optional<std::int64_t>(v->get<std::int64_t>());
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // 9223372036854775807 still fits and is converted; 9223372036854775808 is refused as an
    // invalid value instead of wrapping to a negative number.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
      return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
    }
    return std::unexpected(fail(key, fmt::format("invalid value: integer `{}`, expected i64", u)));
  }
  // Floating point numbers end here even when they are whole: 24.0 is reported as floating point
  // `24.0`.
  return std::unexpected(fail(key, fmt::format("invalid type: {}, expected i64", describe(*v))));
}

bool invoke_handler(AppStatePtr st, AppHandle app, Invocation invocation, Responder respond) {
  const auto& table = command_table();
  auto it = table.find(invocation.cmd);
  // False means the name is unknown and the responder has not been called, so the answer is left
  // to the caller.
  if (it == table.end()) return false;
  const Body& body = it->second;
  // The lambda captures nothing, because it is a temporary and the coroutine outlives it. All it
  // needs is moved into parameters, which live in the coroutine's frame; the body may stay a
  // reference since it lies in the static table.
  spawn_detached([](AppStatePtr st, AppHandle app, Invocation inv, Responder respond,
                    const Body& body) -> awaitable<void> {
    // Tested before the body runs, because the commands other than register use the state without
    // a test of their own.
    if (!st && inv.cmd != "register") {
      respond(std::unexpected(fmt::format(
          "invalid args `st` for command `{}`: the shared state is not registered", inv.cmd)));
      co_return;
    }
    // The bodies take the reader by reference, so it and the invocation must stay in this frame
    // until the awaited body has finished.
    ArgReader args(inv);
    CommandResult result = co_await body(std::move(st), std::move(app), args);
    // Success and failure each call the responder once, so the web interface gets one answer for
    // the command.
    if (result) {
      respond(std::move(result->text));
    } else {
      respond(std::unexpected(std::move(result.error())));
    }
  }(std::move(st), std::move(app), std::move(invocation), std::move(respond), body));
  // True says only that the command was started; its failure is reported through the responder.
  return true;
}

awaitable<CommandResult> get_session(AppStatePtr st) {
  // Session and settings are two separate snapshots, so a change between them can show in one and
  // not in the other.
  auto session = co_await st->get_session_snapshot();
  auto config = st->config_snapshot();
  // Stays null while nobody is signed in, so the answer has the same four members in both cases.
  nlohmann::json user = nullptr;
  if (session) {
    const UserInfo& u = session->user;
    // Only the user's details are copied out; the access and refresh tokens of the session do not
    // go to the web interface.
    user = nlohmann::json{{"created_at", u.created_at},
                          {"display_name", u.display_name ? nlohmann::json(*u.display_name)
                                                          : nlohmann::json(nullptr)},
                          {"email", u.email},
                          {"id", u.id.to_string()},
                          {"verified", u.verified}};
  }
  co_return nlohmann::json{{"device_name", config.device_name},
                           {"logged_in", session.has_value()},
                           {"server_url", config.server_url},
                           {"user", std::move(user)}};
}

}  // namespace parlaneo::desktop
