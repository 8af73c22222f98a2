// The window's state shared by the parts of the shell, and what each part
// offers the window's set-up. Every part runs on the main thread unless it
// says otherwise:
//   shell.cpp            the Shell object: hooks, run, post, quit
//   window_setup.cpp     the window, the web view, navigation and automation
//   asset_scheme.cpp     the page's files through the asset scheme
//   replies.cpp          commands from the page and their answers, made in a
//                        script context that is still trusted
//   page_events.cpp      events to the page, handed over at most once a frame
//   dialogs.cpp          the page's alert, confirm and prompt; the file dialog
//   file_drops.cpp       files dragged over and dropped on the view
//   page_process.cpp     the page's web process ending: the page loaded
//                        again, or the error dialog when it ends too often
//   end_signals.cpp      SIGTERM, SIGINT and SIGHUP handed to the program
//                        (any thread)
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drag_tracker.h"
#include "page_event_queue.h"
#include "parlaneo/shell/shell.h"
#include "restart_policy.h"

namespace parlaneo::shell {

// The page's pending call: answered once, on the main thread (replies.cpp).
struct PendingReply;

struct Shell::Impl {
  ShellOptions options;
  std::function<std::expected<void, std::string>(Shell&)> setup;
  std::function<void(Call, Reply)> call_handler;
  std::function<void(const DragEvent&)> drag_handler;
  std::function<void(std::string_view)> committed_handler;
  std::function<void(const PageProcessEnded&)> process_end_handler;
  std::function<void(int)> end_signal_handler;
  // The signal that closed the window, or 0.
  std::atomic<int> end_signal{0};

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  bool view_handed_to_automation = false;

  // Counts the pages the view has held: it changes when the main frame
  // commits to a new document and when the page's web process ends. A call
  // belongs to the page of its arrival; its answer reaches no later one.
  unsigned page_generation = 0;
  // Drops what belonged to the page that is gone: events waiting for it,
  // answers still waiting for a script context, its open dialogs.
  void page_gone();
  RestartPolicy restart_policy;

  // The page's alert, confirm and prompt dialogs now open (dialogs.cpp).
  std::vector<GtkWidget*> page_dialogs;

  // Drags of files over the view.
  GtkTargetList* file_targets = nullptr;
  DragTracker drag{[this](const DragEvent& event) {
    if (drag_handler) drag_handler(event);
  }};

  // Event objects waiting for the page. A fast transfer emits thousands a
  // second; they are handed over together, at most once a frame, and always
  // before the next answer to a call, so their order is kept.
  PageEventQueue page_events;
  guint events_flush_source = 0;
  gint64 events_flushed_at = 0;  // monotonic time of the last hand-over
  void schedule_events_flush();
  void flush_events();

  // The newest script context WebKit handed over (with a message or a script
  // result) and when. Answers are made in it while it is recent; otherwise
  // they wait for a script call that brings the current one, in order.
  JSCContext* script_context = nullptr;
  gint64 script_context_seen = 0;
  std::deque<std::pair<std::shared_ptr<PendingReply>, std::string>> replies_waiting;
  bool script_context_asked = false;
  void saw_script_value(JSCValue* value);
  JSCContext* recent_script_context() const;
  void send_reply(std::shared_ptr<PendingReply> pending, std::string envelope);
  void send_waiting_replies();
  // Answers the waiting calls of a page that is gone, to nobody (replies.cpp).
  void drop_waiting_replies();

  std::string origin() const { return options.scheme + "://localhost"; }
  // A page address of the options: a path under the asset origin, or a
  // whole URI.
  std::string page_address(const std::string& url) const {
    return url.find("://") == std::string::npos ? origin() + "/" + url : url;
  }

  DragPosition physical(int x, int y) const {
    const int scale = view ? gtk_widget_get_scale_factor(GTK_WIDGET(view)) : 1;
    return {x * scale, y * scale};
  }
};

inline Shell::Impl* impl_of(gpointer data) { return static_cast<Shell::Impl*>(data); }

// Runs the function on the default main context, from any thread. Always
// queued, also from the main thread, so an answer never overtakes the call
// that caused it (shell.cpp).
void post_to_main(std::function<void()> fn);

// window_setup.cpp: the window with its settings and background, holding a
// web view that serves the page from the asset scheme and answers its calls.
void make_window(Shell::Impl* impl);

// asset_scheme.cpp: registers the options' scheme on the web context, served
// by the options' asset lookup.
void register_asset_scheme(Shell::Impl* impl);

// replies.cpp: takes the page's commands posted to the options' message
// handler of this content manager.
void connect_page_calls(Shell::Impl* impl, WebKitUserContentManager* content);

// dialogs.cpp: the page's alert, confirm and prompt in dialogs of the window.
void connect_page_dialogs(Shell::Impl* impl);

// file_drops.cpp: files dragged over the view become drag events.
void connect_file_drops(Shell::Impl* impl);

// dialogs.cpp: closes the page's open alert, confirm and prompt dialogs, as
// if cancelled.
void close_page_dialogs(Shell::Impl* impl);

// dialogs.cpp: the window's own error dialog saying the page cannot be
// shown; the window closes once it is answered.
void show_page_lost_dialog(Shell::Impl* impl);

// page_process.cpp: the end of the page's web process.
void connect_page_process(Shell::Impl* impl);

}  // namespace parlaneo::shell
