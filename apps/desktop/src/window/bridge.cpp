/*
 * Carries the page's calls into the program and the program's events back out to the page. A call
 * first passes admission, which refuses it, hands it to a built-in plugin or lets it through to
 * the command dispatcher; its answer returns through Reply as JSON text or an error string. The
 * event plugin fills one listener table, and both ordinary events and drags look up their
 * receivers there. The table has no lock and belongs to the main thread, so events from other
 * threads first wait in the host's guarded queue.
 */
#include "window/bridge.h"

#include <algorithm>

#include <fmt/format.h>

#include "cloud/commands.h"
#include "core/logging.h"
#include "core/strict_json.h"
#include "parlaneo/common/escaped_json.h"
#include "notify/ws.h"
#include "parlaneo/platform/platform.h"
#include "parlaneo/shell/shell.h"

namespace parlaneo::desktop {

using nlohmann::json;

// The counter goes on across clear(): if a page's last listener had id 7, the next page's first
// gets 8, so a late unlisten for 7 cannot remove it.
std::uint32_t ListenerTable::listen(std::string event, EventTarget target) {
  const std::uint32_t id = next_id_++;
  listeners_.push_back({id, std::move(event), std::move(target)});
  return id;
}

// Id and event name must both match: unlisten("a", 3) leaves listener 3 in place when it was
// registered for "b".
bool ListenerTable::unlisten(std::string_view event, std::uint32_t id) {
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const Listener& l) { return l.id == id && l.event == event; });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

// Ids come back in order of subscription. A page that listens twice to one event has two entries
// here and receives the event twice.
std::vector<std::uint32_t> ListenerTable::matching(std::string_view event,
                                                   std::string_view label,
                                                   bool to_every_window) const {
  std::vector<std::uint32_t> ids;
  for (const auto& l : listeners_) {
    if (l.event != event) continue;
    bool wanted = false;
    switch (l.target.kind) {
      case EventTarget::Kind::any:
        wanted = true;
        break;
      case EventTarget::Kind::app:
        // App listeners hear what goes to every window, but not drags, which deliver_drag aims at
        // one web view.
        wanted = to_every_window;
        break;
      case EventTarget::Kind::any_label:
      case EventTarget::Kind::window:
      case EventTarget::Kind::webview:
      case EventTarget::Kind::webview_window:
        // The four labelled kinds are treated alike, and to_every_window does not widen them: a
        // listener naming another label misses even an event for every window.
        wanted = l.target.label == label;
        break;
    }
    if (wanted) ids.push_back(l.id);
  }
  return ids;
}

void ListenerTable::clear() { listeners_.clear(); }

// Kinds are matched with exact case. Any and App ignore a label, the others are rejected without
// one. Each contains() has to come before its [], because operator[] on a const json must not be
// given an absent key.
std::optional<EventTarget> parse_event_target(const json& value) {
  if (!value.is_object() || !value.contains("kind") || !value["kind"].is_string()) {
    return std::nullopt;
  }
  const std::string kind = value["kind"].get<std::string>();
  if (kind == "Any") return EventTarget{EventTarget::Kind::any, {}};
  if (kind == "App") return EventTarget{EventTarget::Kind::app, {}};
  static const std::pair<const char*, EventTarget::Kind> kLabelled[] = {
      {"AnyLabel", EventTarget::Kind::any_label},
      {"Window", EventTarget::Kind::window},
      {"Webview", EventTarget::Kind::webview},
      {"WebviewWindow", EventTarget::Kind::webview_window},
  };
  for (const auto& [name, k] : kLabelled) {
    if (kind == name) {
      if (!value.contains("label") || !value["label"].is_string()) return std::nullopt;
      return EventTarget{k, value["label"].get<std::string>()};
    }
  }
  return std::nullopt;
}

// The payload is spliced in without parsing, so it must already be valid JSON. Event "a" with id 3
// and an empty payload gives {"event":"a","id":3,"payload":null}.
std::string event_object_json(std::string_view event, std::uint32_t id,
                              std::string_view payload_json) {
  return "{\"event\":" + json_text(json(std::string(event))) + ",\"id\":" + std::to_string(id) +
         ",\"payload\":" + std::string(payload_json.empty() ? "null" : payload_json) + "}";
}

std::string dialog_answer_json(const std::optional<std::vector<std::string>>& paths,
                               bool multiple) {
  // An empty list counts as no choice even when several were allowed, so the page sees null rather
  // than []. The test also keeps front() below valid.
  if (!paths || paths->empty()) return "null";
  if (multiple) return json_text(json(*paths));
  return json_text(json(paths->front()));
}

std::pair<std::string, std::string> drag_event_json(const shell::DragEvent& event) {
  const json position = {{"x", event.position.x}, {"y", event.position.y}};
  switch (event.kind) {
    case shell::DragKind::enter:
      return {"drag-enter", json_text(json{{"paths", event.paths}, {"position", position}})};
    case shell::DragKind::over:
      return {"drag-over", json_text(json{{"position", position}})};
    case shell::DragKind::drop:
      return {"drag-drop", json_text(json{{"paths", event.paths}, {"position", position}})};
    case shell::DragKind::leave:
      break;
  }
  return {"drag-leave", "null"};
}

// Shell and context are held by reference and must outlive the bridge. The manifest must list at
// least one window, since the first one's label is what listeners are matched against.
WindowBridge::WindowBridge(shell::Shell& shell, const AppContext& context, bool development_build)
    : shell_(shell),
      context_(context),
      development_build_(development_build),
      label_(context.manifest.app.windows.front().label) {}

void WindowBridge::attach(AppStatePtr st, AppHandle app) {
  st_ = std::move(st);
  app_ = std::move(app);
}

void WindowBridge::handle_call(shell::Call call, Reply reply) {
  const CallOrigin origin = classify_origin(call.page_uri, development_build_);
  const Admission admission =
      context_.authority->admit_call(call.cmd, call.window_label, call.webview_label, origin);
  switch (admission.route) {
    case Admission::Route::refuse:
      reply(std::unexpected(admission.error));
      return;
    case Admission::Route::plugin:
      call_plugin(admission, call.args_json, std::move(reply));
      return;
    case Admission::Route::own:
      break;
  }
  Invocation invocation{call.cmd, common::parse_escaped_json(call.args_json)};
  // Arguments that do not parse are replaced by an empty object, so the command still runs and
  // finds its keys missing.
  if (invocation.args.is_discarded()) invocation.args = json::object();
  const std::string name = call.cmd;
  // Captures a copy of reply, which leaves the original usable for the not-found answer below.
  Responder respond = [reply](std::expected<std::string, std::string> answer) {
    reply(std::move(answer));
  };
  // Before attach() the state is null; the short circuit then skips the dispatcher and the page
  // gets the same answer as for an unknown command.
  if (!st_ || !invoke_handler(st_, app_, std::move(invocation), respond)) {
    reply(std::unexpected("Command " + name + " not found"));
  }
}

namespace {

// Every module the permission table names has a plugin.
constexpr std::string_view kPlugins[] = {"app",  "dialog", "event",   "image",  "menu",   "path",
                                         "resources", "tray", "updater", "webview", "window"};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// For key "target" and command "listen" the text reads: invalid args `target` for command
// `listen`: command listen missing required key target.
std::string missing_key(std::string_view key, std::string_view command) {
  return invalid_args(key, command, fmt::format("command {} missing required key {}", command, key));
}

}  // namespace

// An unknown plugin and an unknown command get different errors. A plugin that is listed but has
// no branch here, such as tray, falls through to the command error at the end.
void WindowBridge::call_plugin(const Admission& admission, const std::string& args_json,
                               Reply reply) {
  if (std::find(std::begin(kPlugins), std::end(kPlugins), admission.plugin) == std::end(kPlugins)) {
    reply(std::unexpected("plugin " + admission.plugin + " not found"));
    return;
  }
  const std::string& command = admission.command;
  const json args = common::parse_escaped_json(args_json);
  Invocation inv{command, args.is_object() ? args : json::object()};
  ArgReader reader(inv);

  if (admission.plugin == "event" && command == "listen") {
    auto event = reader.string("event");
    if (!event) return reply(std::unexpected(event.error()));
    if (!inv.args.contains("target")) return reply(std::unexpected(missing_key("target", command)));
    auto target = parse_event_target(inv.args["target"]);
    if (!target) {
      return reply(std::unexpected(invalid_args("target", command, "unknown event target")));
    }
    // The listener has to be in the table before the status is emitted again, or that event would
    // find no receiver.
    const std::uint32_t id = listeners_.listen(*event, std::move(*target));
    reply(std::to_string(id));
    // A page that subscribes late still learns the channel's state.
    if (*event == "ws-status" && st_) reemit_ws_status(st_);
    return;
  }
  if (admission.plugin == "event" && command == "unlisten") {
    auto event = reader.string("event");
    if (!event) return reply(std::unexpected(event.error()));
    auto id = reader.optional_int("eventId");
    if (!id) return reply(std::unexpected(id.error()));
    // Two layers: the outer result fails on an unreadable value, the inner one is empty when the
    // key is absent.
    if (!*id) return reply(std::unexpected(missing_key("eventId", command)));
    // A negative id is skipped because the cast would wrap it, -1 becoming 4294967295. An id that
    // matches nothing is still answered with null.
    if (**id >= 0) listeners_.unlisten(*event, static_cast<std::uint32_t>(**id));
    reply(std::string("null"));
    return;
  }
  if (admission.plugin == "dialog" && command == "open") {
    shell::FileDialogOptions options;
    const json opts = inv.args.contains("options") && inv.args["options"].is_object()
                          ? inv.args["options"]
                          : json::object();
    if (opts.contains("title") && opts["title"].is_string()) {
      options.title = opts["title"].get<std::string>();
    }
    options.multiple = opts.value("multiple", false) == true;
    options.directory = opts.value("directory", false) == true;
    // Copied out so that the callback does not depend on this function's locals.
    const bool multiple = options.multiple;
    shell_.open_file_dialog(options, [reply, multiple](std::optional<std::vector<std::string>> paths) {
      reply(dialog_answer_json(paths, multiple));
    });
    return;
  }
  if (admission.plugin == "app") {
    const AppManifest& m = context_.manifest;
    if (command == "name") return reply(json_text(json(m.product_name)));
    if (command == "version") return reply(json_text(json(m.version)));
    if (command == "identifier") return reply(json_text(json(m.identifier)));
  }
  reply(std::unexpected("Command " + command + " not found"));
}

void WindowBridge::deliver_event(std::string_view name, std::string_view payload_json,
                                 std::string_view supersede_key) {
  for (std::uint32_t id : listeners_.matching(name, label_, true)) {
    // Each listener gets an object of its own, superseded only by its own.
    std::string key;
    // The newline keeps id and key apart: id 1 with "2x" and id 12 with "x" would otherwise both
    // give "12x". An empty key stays empty.
    if (!supersede_key.empty()) key = std::to_string(id) + "\n" + std::string(supersede_key);
    shell_.deliver_to_page(event_object_json(name, id, payload_json), key);
  }
}

void WindowBridge::deliver_drag(const shell::DragEvent& event) {
  const auto [name, payload] = drag_event_json(event);
  for (std::uint32_t id : listeners_.matching(name, label_, false)) {
    shell_.deliver_to_page(event_object_json(name, id, payload));
  }
}

void WindowBridge::page_changed() { listeners_.clear(); }

std::expected<void, std::string> WindowHost::deliver_event(std::string_view name,
                                                           std::string payload_json,
                                                           std::string supersede_key) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // Read before the push: only the event that finds the queue empty posts a wake-up, so three
    // events queued before the main thread runs cost one post. Success means queued, not
    // delivered.
    first = queued_.empty();
    queued_.push_back({std::string(name), std::move(payload_json), std::move(supersede_key)});
  }
  // Queued on the main thread behind every answer posted before this event,
  // so an answer never overtakes an event emitted before it.
  if (first) shell_.post([this] { deliver_queued(); });
  return {};
}

void WindowHost::deliver_queued() {
  std::vector<Queued> events;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the queue under the lock, so the next event posts a new wake-up. Delivery
    // runs after the lock is released, so emitters are not held up by it.
    events.swap(queued_);
  }
  for (const Queued& e : events) bridge_.deliver_event(e.name, e.payload, e.supersede_key);
}

std::expected<std::filesystem::path, std::string> WindowHost::app_data_dir() {
  return platform::app_data_dir();
}

}  // namespace parlaneo::desktop
