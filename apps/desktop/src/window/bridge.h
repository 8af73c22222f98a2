// The native half of the bridge between the page and the program: every call
// of the page passes the permission check and goes to the program's command
// dispatcher or to one of the framework's plugins (events, dialog, app); the
// table of event listeners decides which events reach the page.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host.h"
#include "core/state.h"
#include "window/manifest.h"
#include "window/permissions.h"

namespace parlaneo::shell {
class Shell;
struct Call;
struct DragEvent;
}  // namespace parlaneo::shell

namespace parlaneo::desktop {

// Whom a listener wants events from.
struct EventTarget {
  enum class Kind { any, any_label, app, window, webview, webview_window };
  Kind kind = Kind::any;
  std::string label;
};

// The page's live subscriptions. Ids are unique and increasing.
class ListenerTable {
 public:
  std::uint32_t listen(std::string event, EventTarget target);
  // False when no such listener exists.
  bool unlisten(std::string_view event, std::uint32_t id);
  // The ids of the listeners of an event sent to every window (to_every_window)
  // or aimed at the web view with this label.
  std::vector<std::uint32_t> matching(std::string_view event, std::string_view label,
                                      bool to_every_window) const;
  void clear();

 private:
  struct Listener {
    std::uint32_t id;
    std::string event;
    EventTarget target;
  };
  std::vector<Listener> listeners_;
  std::uint32_t next_id_ = 1;
};

// Reads a listen command's target object ({kind: "Any"} or {kind, label}).
std::optional<EventTarget> parse_event_target(const nlohmann::json& value);

// The event object handed to the page, as JSON text; the payload is JSON text.
std::string event_object_json(std::string_view event, std::uint32_t id,
                              std::string_view payload_json);

// The file dialog's answer as JSON text: null when nothing was chosen, else
// the list of paths, or the first path alone when one was asked for. A path
// that is not UTF-8 keeps its bytes (json_text).
std::string dialog_answer_json(const std::optional<std::vector<std::string>>& paths,
                               bool multiple);

// The four drag events: their names and payloads as JSON text; the paths
// keep their bytes (json_text).
std::pair<std::string, std::string> drag_event_json(const shell::DragEvent& event);

// Where a call goes once admitted, and the answer of the built-in plugins.
class WindowBridge {
 public:
  using Reply = std::function<void(std::expected<std::string, std::string>)>;

  WindowBridge(shell::Shell& shell, const AppContext& context, bool development_build);

  // Set once the setup hook has made the shared state.
  void attach(AppStatePtr st, AppHandle app);

  // Main thread: one call of the page.
  void handle_call(shell::Call call, Reply reply);
  // Main thread: an event for every window; a progress event with the key
  // of its course, as its emitter handed it over (AppHost::deliver_event).
  void deliver_event(std::string_view name, std::string_view payload_json,
                     std::string_view supersede_key = {});
  // Main thread: a drag over the window's web view.
  void deliver_drag(const shell::DragEvent& event);
  // Main thread: the page went away; its subscriptions end with it.
  void page_changed();

  ListenerTable& listeners() { return listeners_; }

 private:
  void call_plugin(const Admission& admission, const std::string& args_json, Reply reply);

  shell::Shell& shell_;
  const AppContext& context_;
  bool development_build_;
  AppStatePtr st_;
  AppHandle app_;
  ListenerTable listeners_;
  std::string label_;
};

// The program's host: events are queued from any thread and delivered by the
// bridge on the main thread, all that are waiting at once (one wake-up of the
// main thread for many events); the data folder is the platform's.
class WindowHost final : public AppHost {
 public:
  WindowHost(shell::Shell& shell, WindowBridge& bridge) : shell_(shell), bridge_(bridge) {}

  std::expected<void, std::string> deliver_event(std::string_view name, std::string payload_json,
                                                 std::string supersede_key) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() override;

 private:
  struct Queued {
    std::string name;
    std::string payload;
    std::string supersede_key;
  };
  void deliver_queued();

  shell::Shell& shell_;
  WindowBridge& bridge_;
  std::mutex mutex_;
  std::vector<Queued> queued_;
};

}  // namespace parlaneo::desktop
