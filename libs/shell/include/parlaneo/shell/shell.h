// A desktop window that hosts one web page: the window and its GTK main loop
// on the main thread, a custom URI scheme that serves the page's files from a
// lookup function, named commands from the page with one asynchronous answer
// each, events to the page, the native file-open dialog and files dropped on
// the window, and the page's alert, confirm and prompt in dialogs of the
// window's own. Nothing here knows which program uses it.
//
// The transport inside the page:
//   page -> native: window.webkit.messageHandlers.<handler>.postMessage(
//                     JSON.stringify({cmd, args}))
//                   resolves with the JSON text of {ok: true, value} or
//                   {ok: false, error}, written in ASCII only (characters
//                   beyond it as \u escapes), for the page to parse; it never
//                   rejects.
//   native -> page: window.__tessaroEvent(object), the object handed over as
//                   data (JSON text parsed inside the page), never as script.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parlaneo/shell/shell_tuning.h"

namespace parlaneo::shell {

// What the window looks like when it opens. Sizes are in the toolkit's
// logical pixels.
struct WindowSettings {
  std::string label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  std::optional<int> max_width;
  std::optional<int> max_height;
  std::optional<int> x;
  std::optional<int> y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool maximized = false;
  bool fullscreen = false;
  bool focus = true;
  bool drag_drop_enabled = true;
  // The page's path under the asset origin, such as "index.html".
  std::string url = "index.html";
};

// One answer of the asset scheme.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

struct ShellOptions {
  // The asset scheme; the page's origin is <scheme>://localhost.
  std::string scheme = "app";
  // The name under which the page posts its commands.
  std::string message_handler = "host";
  // Application id for the toolkit (window class, desktop entry).
  std::string application_id;
  WindowSettings window;
  // Answers one request of the asset scheme from the full request URI.
  std::function<AssetResponse(std::string_view uri)> serve_asset;
  // Decides whether the web view may show this URI in the main frame or in
  // a sub-frame. Everything else is refused.
  std::function<bool(std::string_view uri)> navigation_allowed;
  // A PNG image for the window icon; empty for none.
  std::string icon_png;
  // The colour ("#rrggbb") of the window and of the web view until the page
  // draws, so that the first frame already has the page's background; empty
  // for the toolkit's own.
  std::string background_color;
  // WebKit's inspector, and its entry in the context menu.
  bool developer_extras = false;
  // Hand the web view to a WebDriver automation session.
  bool automation = false;
  // Written to standard output by the page's console (diagnostics only).
  bool console_to_stdout = false;
  // The page's alert, confirm and prompt show in dialogs of this window,
  // titled like it and modal to it, with these button texts. Under
  // automation they stay WebKit's own, which a WebDriver session answers.
  std::string dialog_accept_label = "OK";
  std::string dialog_cancel_label = "Cancel";
  // A right click the page leaves to the window opens no menu, except in a
  // text field: there a menu of cut, copy and paste with these texts.
  std::string cut_label = "Cut";
  std::string copy_label = "Copy";
  std::string paste_label = "Paste";
  // The dark variant of the toolkit's theme for the window's own dialogs.
  bool prefer_dark_theme = false;
  // The page's web process may end on its own (a crash, its memory limit):
  // the page is then loaded again from this address (under the asset origin,
  // like window.url; empty for window.url), so that it can say it was
  // loaded again. After three such ends within a minute it is not loaded
  // again: the window's own error dialog shows page_lost_text, and the
  // window closes once it is answered.
  std::string reload_url;
  std::string page_lost_text = "The page stopped working.";
  // The intervals of the traffic with the page; the defaults are what the
  // program runs with.
  ShellTuning tuning;
};

// Why the page's web process ended.
enum class PageProcessEnd { crashed, memory_limit, ended };

struct PageProcessEnded {
  PageProcessEnd reason = PageProcessEnd::crashed;
  // True when the page is being loaded again; false when it ended too often
  // and the window shows its error dialog instead.
  bool reloading = true;
};

// One command posted by the page.
struct Call {
  std::string cmd;
  std::string args_json;      // JSON text of the argument value ("{}" when absent)
  std::string window_label;   // label of the window that carries the page
  std::string webview_label;  // label of the page's web view
  std::string page_uri;       // the main frame's URI when the call arrived
};

// Answers a call once, from any thread: the JSON text of the value or an
// error text.
using Reply = std::function<void(std::expected<std::string, std::string>)>;

struct DragPosition {
  int x = 0;  // physical pixels from the view's top left corner
  int y = 0;
};

enum class DragKind { enter, over, drop, leave };

struct DragEvent {
  DragKind kind = DragKind::leave;
  std::vector<std::string> paths;  // for enter and drop
  DragPosition position;           // for enter, over and drop
};

struct FileDialogOptions {
  std::string title;
  bool multiple = false;
  bool directory = false;
};

class Shell {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs once after the window exists, while the page starts loading, and
  // before any call of the page is handled. An error closes the window and
  // ends run() with that error; no call of the page is ever handled.
  void on_setup(std::function<std::expected<void, std::string>(Shell&)> hook);
  // Every command of the page, on the main thread.
  void on_call(std::function<void(Call, Reply)> handler);
  // Every drag event over the window, on the main thread.
  void on_drag(std::function<void(const DragEvent&)> handler);
  // The main frame committed to a new document (the old page is gone).
  void on_page_committed(std::function<void(std::string_view uri)> handler);
  // The page's web process ended on its own; the page is gone. Calls of the
  // gone page still waiting are answered to nobody, events waiting for it
  // are dropped, and its alert, confirm and prompt are closed.
  void on_page_process_ended(std::function<void(const PageProcessEnded&)> handler);
  // With a handler, SIGTERM, SIGINT and SIGHUP (the end of a desktop session,
  // kill, a service manager, a terminal's Ctrl-C or its closing) no longer
  // end the process on the spot from run() on: the first of them closes the
  // window as its close button does, so that run() returns and the program
  // ends in its own way (end_signal() names the signal), and runs the
  // handler with it, on a thread of its own: the program's bound on a main
  // loop that does not come back. A second one ends the process at once.
  void on_end_signal(std::function<void(int signal)> handler);

  // Initialises the toolkit, creates the window, runs the setup hook, loads
  // the page and runs the main loop until the window closes. The error is the
  // reason the window could not be made or the setup hook's error.
  std::expected<void, std::string> run(int& argc, char**& argv);

  // Runs the function on the main thread (from any thread).
  void post(std::function<void()> fn);

  // Main thread: hands one event object (JSON text) to the page's
  // window.__tessaroEvent. Objects reach the page in order, together, at
  // most once a frame, and always before the next answer to a call. An
  // object given a supersede key takes the place of a waiting one with the
  // same key (which then never reaches the page), unless an object without
  // a key was given between the two.
  void deliver_to_page(std::string object_json, const std::string& supersede_key = {});

  // Main thread: the native file-open dialog, answered asynchronously on the
  // main thread with the chosen paths, or nothing on cancel.
  void open_file_dialog(FileDialogOptions options,
                        std::function<void(std::optional<std::vector<std::string>>)> done);

  // Main thread: brings the window to the front and gives it the keyboard
  // (shown again when hidden or minimised). A startup-notification id from
  // the start that asked for it (empty for none) carries the time of the
  // person's action, so a window manager lets the window take the focus.
  void present(const std::string& startup_id);

  // Main thread: ends the main loop.
  void quit();

  // The signal that closed the window (see on_end_signal), or 0.
  int end_signal() const;

  const ShellOptions& options() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Ends the process by the signal's default action (for SIGTERM, SIGINT and
// SIGHUP an end by that signal, as the process's parent sees it), whatever
// handler the signal has, from any thread.
[[noreturn]] void end_by_signal(int signal);

// Local paths of the file URIs of a text/uri-list; comment lines, empty lines
// and URIs that are not local files are left out.
std::vector<std::string> uri_list_paths(std::string_view uri_list);

}  // namespace parlaneo::shell
