#include "parlaneo/shell/shell.h"

#include "ascii_json.h"
#include "drag_tracker.h"
#include "page_queue.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "parlaneo/common/json_depth.h"

namespace parlaneo::shell {

namespace {

using nlohmann::json;

std::string json_string(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Runs a queued function on the default main context. Always queued, also
// from the main thread, so an answer never overtakes the call that caused it.
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void post_to_main(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)),
                        free_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// The page's pending call: answered once, on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  std::atomic<bool> answered{false};

  ~PendingReply() {
    if (reply) webkit_script_message_reply_unref(reply);
  }
};

// How long a script context WebKit handed over is trusted to still be the one
// it reads answers with. WebKit keeps one shared context for the values it
// passes to and from this side and replaces it after ten seconds without use;
// a value made in a replaced context would be read across two script heaps,
// which corrupts memory. Well inside those ten seconds.
constexpr gint64 kScriptContextTrustUs = 2 * G_USEC_PER_SEC;

// The answer's envelope as the page reads it: {"ok":true,"value":V} or
// {"ok":false,"error":TEXT}, in ASCII (see ascii_json.h).
std::string envelope_text(const std::expected<std::string, std::string>& result) {
  std::string out;
  if (result) {
    out.reserve(result->size() + 32);
    out += "{\"ok\":true,\"value\":";
    append_ascii_json(*result, out);
  } else {
    out += "{\"ok\":false,\"error\":";
    append_ascii_json(json_string(result.error()), out);
  }
  out += '}';
  return out;
}

}  // namespace

struct Shell::Impl {
  ShellOptions options;
  std::function<std::expected<void, std::string>(Shell&)> setup;
  std::function<void(Call, Reply)> call_handler;
  std::function<void(const DragEvent&)> drag_handler;
  std::function<void(std::string_view)> committed_handler;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  bool view_handed_to_automation = false;

  // Drags of files over the view.
  GtkTargetList* file_targets = nullptr;
  DragTracker drag{[this](const DragEvent& event) {
    if (drag_handler) drag_handler(event);
  }};

  // Event objects waiting for the page. A fast transfer emits thousands a
  // second; they are handed over together, at most once a frame, and always
  // before the next answer to a call, so their order is kept.
  PageQueue page_events;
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

  std::string origin() const { return options.scheme + "://localhost"; }

  DragPosition physical(int x, int y) const {
    const int scale = view ? gtk_widget_get_scale_factor(GTK_WIDGET(view)) : 1;
    return {x * scale, y * scale};
  }
};

namespace {

Shell::Impl* impl_of(gpointer data) { return static_cast<Shell::Impl*>(data); }

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = impl_of(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse answer;
  if (impl->options.serve_asset) {
    answer = impl->options.serve_asset(uri ? uri : "");
  } else {
    answer = {500, "text/plain", "no assets"};
  }
  const gsize size = answer.body.size();
  GBytes* bytes = g_bytes_new(answer.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", impl->origin().c_str());
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = impl_of(data);
  // The last copy of an answer may be dropped on any thread; WebKit's objects
  // are released on the main thread all the same.
  std::shared_ptr<PendingReply> pending(new PendingReply, [](PendingReply* p) {
    post_to_main([p] { delete p; });
  });
  pending->reply = webkit_script_message_reply_ref(reply);

  impl->saw_script_value(message);

  auto answer_now = [pending, impl](std::string envelope) {
    if (pending->answered.exchange(true)) return;
    impl->send_reply(pending, std::move(envelope));
  };

  Call call;
  call.window_label = impl->options.window.label;
  call.webview_label = impl->options.window.label;
  const char* page_uri = webkit_web_view_get_uri(impl->view);
  call.page_uri = page_uri ? page_uri : "";

  json parsed;
  if (jsc_value_is_string(message)) {
    gchar* text = jsc_value_to_string(message);
    // A page message nested deeper than any command needs is refused before
    // it is read: copying or writing such a value would recurse as deep.
    const std::string_view body = text ? text : "";
    if (common::json_nesting_within(body)) parsed = json::parse(body, nullptr, false);
    g_free(text);
  }
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    answer_now(envelope_text(std::unexpected("malformed command message")));
    return TRUE;
  }
  call.cmd = parsed["cmd"].get<std::string>();
  const json args = parsed.contains("args") && !parsed["args"].is_null() ? parsed["args"]
                                                                          : json::object();
  call.args_json = args.dump(-1, ' ', false, json::error_handler_t::replace);

  if (!impl->call_handler) {
    answer_now(envelope_text(std::unexpected("Command " + call.cmd + " not found")));
    return TRUE;
  }
  // The answer may come from any thread; its text is made there, and it is
  // handed to the main thread before it touches WebKit.
  Reply respond = [answer_now, impl](std::expected<std::string, std::string> result) {
    post_to_main([answer_now, impl, envelope = envelope_text(result)]() mutable {
      impl->flush_events();
      answer_now(std::move(envelope));
    });
  };
  impl->call_handler(std::move(call), std::move(respond));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = impl_of(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string_view target = uri ? uri : "";
  if (impl->options.navigation_allowed && impl->options.navigation_allowed(target)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = impl_of(data);
  if (impl->view_handed_to_automation) return nullptr;
  impl->view_handed_to_automation = true;
  return impl->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = impl_of(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->options.window.title.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
}

// ---- The page's alert, confirm and prompt ------------------------------------

// One open dialog of the page; the page waits until it is answered.
struct PageDialog {
  WebKitScriptDialog* request = nullptr;
  GtkWidget* entry = nullptr;  // prompt only
};

void on_page_dialog_response(GtkDialog* box, gint response, gpointer data) {
  auto* open = static_cast<PageDialog*>(data);
  const bool accepted = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(open->request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(open->request, accepted);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Left unset, the prompt answers null.
      if (accepted) {
        webkit_script_dialog_prompt_set_text(open->request,
                                             gtk_entry_get_text(GTK_ENTRY(open->entry)));
      }
      break;
    default:
      break;
  }
  webkit_script_dialog_close(open->request);
  webkit_script_dialog_unref(open->request);
  delete open;
  gtk_widget_destroy(GTK_WIDGET(box));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* request, gpointer data) {
  auto* impl = impl_of(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM &&
      type != WEBKIT_SCRIPT_DIALOG_PROMPT) {
    return FALSE;  // leaving the page is WebKit's own question
  }
  const ShellOptions& o = impl->options;
  GtkWidget* box = gtk_dialog_new();
  GtkWindow* window = GTK_WINDOW(box);
  gtk_window_set_title(window, o.window.title.c_str());
  gtk_window_set_transient_for(window, GTK_WINDOW(impl->window));
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_destroy_with_parent(window, TRUE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(box));
  gtk_box_set_spacing(GTK_BOX(content), 12);
  gtk_container_set_border_width(GTK_CONTAINER(content), 16);
  gtk_widget_set_size_request(content, 360, -1);
  GtkWidget* message = gtk_label_new(webkit_script_dialog_get_message(request));
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(message), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(message), 60);
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  gtk_box_pack_start(GTK_BOX(content), message, FALSE, FALSE, 0);

  auto* open = new PageDialog{webkit_script_dialog_ref(request), nullptr};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    open->entry = gtk_entry_new();
    const char* preset = webkit_script_dialog_prompt_get_default_text(request);
    gtk_entry_set_text(GTK_ENTRY(open->entry), preset ? preset : "");
    // Enter in the field accepts, like the accept button.
    gtk_entry_set_activates_default(GTK_ENTRY(open->entry), TRUE);
    gtk_box_pack_start(GTK_BOX(content), open->entry, FALSE, FALSE, 0);
  }
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) {
    gtk_dialog_add_button(GTK_DIALOG(box), o.dialog_cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  }
  GtkWidget* accept =
      gtk_dialog_add_button(GTK_DIALOG(box), o.dialog_accept_label.c_str(), GTK_RESPONSE_OK);
  gtk_style_context_add_class(gtk_widget_get_style_context(accept), "suggested-action");
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  g_signal_connect(box, "response", G_CALLBACK(on_page_dialog_response), open);
  gtk_widget_show_all(box);
  gtk_widget_grab_focus(open->entry ? open->entry : accept);
  return TRUE;
}

// ---- Files dragged over the view -------------------------------------------

bool offers_files(Shell::Impl* impl, GtkWidget* widget, GdkDragContext* context) {
  return gtk_drag_dest_find_target(widget, context, impl->file_targets) != GDK_NONE;
}

void request_drag_data(GtkWidget* widget, GdkDragContext* context, guint time) {
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto* impl = impl_of(data);
  if (!offers_files(impl, widget, context)) return FALSE;
  if (impl->drag.motion(impl->physical(x, y))) request_drag_data(widget, context, time);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean settle_leave(gpointer data) {
  impl_of(data)->drag.leave_settled();
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* impl = impl_of(data);
  if (!impl->drag.inside() || !offers_files(impl, widget, context)) return;
  // The toolkit sends "leave" right before "drop"; decide once both are in.
  impl->drag.leave();
  g_idle_add(settle_leave, impl);
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
  auto* impl = impl_of(data);
  if (!offers_files(impl, widget, context)) return FALSE;
  impl->drag.drop(impl->physical(x, y));
  request_drag_data(widget, context, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* impl = impl_of(data);
  const guchar* bytes = gtk_selection_data_get_data(selection);
  const gint length = gtk_selection_data_get_length(selection);
  std::vector<std::string> paths;
  if (bytes && length > 0) {
    paths = uri_list_paths(std::string_view(reinterpret_cast<const char*>(bytes), length));
  }
  const bool dropping = impl->drag.drop_pending();
  if (!impl->drag.data(std::move(paths))) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  if (dropping) gtk_drag_finish(context, TRUE, FALSE, time);
}

// ---- The window ------------------------------------------------------------

void apply_window_settings(Shell::Impl* impl) {
  const WindowSettings& s = impl->options.window;
  GtkWindow* win = GTK_WINDOW(impl->window);
  gtk_window_set_title(win, s.title.c_str());
  gtk_window_set_default_size(win, s.width, s.height);
  GdkGeometry geometry{};
  int hints = 0;
  if (s.min_width || s.min_height) {
    geometry.min_width = s.min_width.value_or(0);
    geometry.min_height = s.min_height.value_or(0);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (s.max_width || s.max_height) {
    geometry.max_width = s.max_width.value_or(G_MAXINT16);
    geometry.max_height = s.max_height.value_or(G_MAXINT16);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(win, nullptr, &geometry, GdkWindowHints(hints));
  gtk_window_set_resizable(win, s.resizable);
  gtk_window_set_decorated(win, s.decorations);
  gtk_window_set_deletable(win, s.closable);
  gtk_window_set_accept_focus(win, s.focus);
  if (s.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (s.x && s.y) gtk_window_move(win, *s.x, *s.y);
  if (s.maximized) gtk_window_maximize(win);
  if (s.fullscreen) gtk_window_fullscreen(win);

  if (!impl->options.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader) {
      const auto* bytes = reinterpret_cast<const guchar*>(impl->options.icon_png.data());
      const bool written =
          gdk_pixbuf_loader_write(loader, bytes, impl->options.icon_png.size(), nullptr);
      const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
      if (written && closed) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
          gtk_window_set_icon(win, icon);
        }
      }
      g_object_unref(loader);
    }
  }
}

// The window and the web view take the page's background colour before
// their first frame; until the page draws, the view shows that colour.
void apply_background(Shell::Impl* impl) {
  const std::string& color = impl->options.background_color;
  GdkRGBA rgba;
  if (color.empty() || !gdk_rgba_parse(&rgba, color.c_str())) return;
  webkit_web_view_set_background_color(impl->view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + color + "; }";
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(impl->window),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

void make_view(Shell::Impl* impl) {
  const ShellOptions& o = impl->options;
  impl->context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(impl->context, o.scheme.c_str(), serve_scheme_request,
                                         impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, o.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, o.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, o.scheme.c_str());
  if (o.automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started),
                     impl);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, o.message_handler.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + o.message_handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message_with_reply), impl);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, o.developer_extras);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, o.console_to_stdout);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context,
                                            "user-content-manager", content, "settings",
                                            settings, "is-controlled-by-automation",
                                            o.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  if (!o.developer_extras) {
    // No inspector entry in the context menu of a release build.
    g_signal_connect(impl->view, "context-menu", G_CALLBACK(+[](WebKitWebView*,
                                                                WebKitContextMenu* menu,
                                                                GdkEvent*, WebKitHitTestResult*,
                                                                gpointer) -> gboolean {
                       GList* items = webkit_context_menu_get_items(menu);
                       for (GList* it = items; it; it = it->next) {
                         auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
                         if (webkit_context_menu_item_get_stock_action(item) ==
                             WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT) {
                           webkit_context_menu_remove(menu, item);
                           break;
                         }
                       }
                       return FALSE;
                     }),
                     nullptr);
  }
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
  if (!o.automation) {
    g_signal_connect(impl->view, "script-dialog", G_CALLBACK(on_script_dialog), impl);
  }
  g_signal_connect(impl->view, "create", G_CALLBACK(on_create), impl);
  g_signal_connect(impl->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     auto* self = impl_of(data);
                     if (event != WEBKIT_LOAD_COMMITTED || !self->committed_handler) return;
                     const char* uri = webkit_web_view_get_uri(view);
                     self->committed_handler(uri ? uri : "");
                   }),
                   impl);

  if (o.window.drag_drop_enabled) {
    static const GtkTargetEntry kFiles[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    impl->file_targets = gtk_target_list_new(kFiles, 1);
    g_signal_connect(impl->view, "drag-motion", G_CALLBACK(on_drag_motion), impl);
    g_signal_connect(impl->view, "drag-leave", G_CALLBACK(on_drag_leave), impl);
    g_signal_connect(impl->view, "drag-drop", G_CALLBACK(on_drag_drop), impl);
    g_signal_connect(impl->view, "drag-data-received", G_CALLBACK(on_drag_data_received), impl);
  }
}

}  // namespace

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Shell::~Shell() {
  if (impl_->file_targets) gtk_target_list_unref(impl_->file_targets);
}

void Shell::on_setup(std::function<std::expected<void, std::string>(Shell&)> hook) {
  impl_->setup = std::move(hook);
}

void Shell::on_call(std::function<void(Call, Reply)> handler) {
  impl_->call_handler = std::move(handler);
}

void Shell::on_drag(std::function<void(const DragEvent&)> handler) {
  impl_->drag_handler = std::move(handler);
}

void Shell::on_page_committed(std::function<void(std::string_view uri)> handler) {
  impl_->committed_handler = std::move(handler);
}

const ShellOptions& Shell::options() const { return impl_->options; }

std::expected<void, std::string> Shell::run(int& argc, char**& argv) {
  if (!impl_->options.application_id.empty()) {
    g_set_prgname(impl_->options.application_id.c_str());
  }
  if (!gtk_init_check(&argc, &argv)) {
    return std::unexpected("cannot open a display for the window");
  }
  if (impl_->options.prefer_dark_theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_window_settings(impl_.get());
  make_view(impl_.get());
  apply_background(impl_.get());
  gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
  g_signal_connect(impl_->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     gtk_main_quit();
                   }),
                   nullptr);

  // The page's processes start now and work while the setup hook runs; its
  // calls arrive through the main loop, which runs only after the hook.
  std::string url = impl_->options.window.url;
  if (url.find("://") == std::string::npos) url = impl_->origin() + "/" + url;
  webkit_web_view_load_uri(impl_->view, url.c_str());
  if (impl_->options.window.visible) gtk_widget_show_all(impl_->window);

  if (impl_->setup) {
    if (auto ready = impl_->setup(*this); !ready) {
      gtk_widget_destroy(impl_->window);
      return ready;
    }
  }
  gtk_main();
  return {};
}

void Shell::post(std::function<void()> fn) { post_to_main(std::move(fn)); }

void Shell::quit() { gtk_main_quit(); }

void Shell::deliver_to_page(std::string object_json, const std::string& supersede_key) {
  if (!impl_->view) return;
  impl_->page_events.push(std::move(object_json), supersede_key);
  impl_->schedule_events_flush();
}

namespace {

// The shortest time between two hand-overs of events: one frame.
constexpr gint64 kEventsInterval = G_USEC_PER_SEC / 60;

gboolean run_events_flush(gpointer data) {
  auto* impl = impl_of(data);
  impl->events_flush_source = 0;
  impl->flush_events();
  return G_SOURCE_REMOVE;
}

}  // namespace

void Shell::Impl::schedule_events_flush() {
  if (events_flush_source) return;
  const gint64 wait = events_flushed_at + kEventsInterval - g_get_monotonic_time();
  if (wait <= 0) {
    // The first events after a quiet spell go at the end of this turn.
    events_flush_source = g_idle_add_full(G_PRIORITY_DEFAULT, run_events_flush, this, nullptr);
  } else {
    events_flush_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>((wait + 999) / 1000), run_events_flush, this,
        nullptr);
  }
}

void Shell::Impl::flush_events() {
  if (events_flush_source) {
    g_source_remove(events_flush_source);
    events_flush_source = 0;
  }
  if (page_events.empty()) return;
  events_flushed_at = g_get_monotonic_time();
  std::string batch = page_events.take_batch();
  if (!view) return;
  // The objects travel as one string argument and are parsed by the page; no
  // part of them ever becomes script source. A handler that throws does not
  // keep the events after it from their listeners.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "eventsJson", g_variant_new_string(batch.c_str()));
  static constexpr const char kBody[] =
      "const deliver = window.__tessaroEvent;"
      "if (typeof deliver === 'function')"
      "  for (const event of JSON.parse(eventsJson)) {"
      "    try { deliver(event); } catch (e) {}"
      "  }";
  webkit_web_view_call_async_javascript_function(
      view, kBody, -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          impl_of(data)->saw_script_value(value);
          g_object_unref(value);
        }
        if (error) g_error_free(error);
      },
      this);
}

void Shell::Impl::saw_script_value(JSCValue* value) {
  JSCContext* context = jsc_value_get_context(value);
  if (context != script_context) {
    g_object_ref(context);
    if (script_context) g_object_unref(script_context);
    script_context = context;
  }
  script_context_seen = g_get_monotonic_time();
}

JSCContext* Shell::Impl::recent_script_context() const {
  if (!script_context) return nullptr;
  if (g_get_monotonic_time() - script_context_seen > kScriptContextTrustUs) return nullptr;
  return script_context;
}

namespace {

// The envelope goes to the page as its JSON text, which the page parses: a
// string crosses to the page's process far cheaper than a value built here,
// which would be copied over object by object.
void return_envelope(JSCContext* context, WebKitScriptMessageReply* reply, std::string envelope) {
  auto* text = new std::string(std::move(envelope));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

void Shell::Impl::send_reply(std::shared_ptr<PendingReply> pending, std::string envelope) {
  if (replies_waiting.empty()) {
    if (JSCContext* context = recent_script_context()) {
      return_envelope(context, pending->reply, std::move(envelope));
      return;
    }
  }
  replies_waiting.emplace_back(std::move(pending), std::move(envelope));
  if (script_context_asked) return;
  if (!view) return send_waiting_replies();
  // The page was quiet for a while: a script call without effect brings
  // WebKit's current context with its result.
  script_context_asked = true;
  webkit_web_view_call_async_javascript_function(
      view, "return null;", -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = impl_of(data);
        self->script_context_asked = false;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          self->saw_script_value(value);
          g_object_unref(value);
        }
        if (error) g_error_free(error);
        self->send_waiting_replies();
      },
      this);
}

void Shell::Impl::send_waiting_replies() {
  auto waiting = std::move(replies_waiting);
  replies_waiting.clear();
  JSCContext* context = recent_script_context();
  for (auto& [pending, envelope] : waiting) {
    if (context) {
      return_envelope(context, pending->reply, std::move(envelope));
    } else {
      // The page did not run the call (it is gone or going): nothing can
      // read a value any more; the text needs no script context.
      webkit_script_message_reply_return_error_message(pending->reply,
                                                       "the page did not answer");
    }
  }
}

void Shell::open_file_dialog(FileDialogOptions options,
                             std::function<void(std::optional<std::vector<std::string>>)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.c_str(), impl_->window ? GTK_WINDOW(impl_->window) : nullptr,
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* callback =
      new std::function<void(std::optional<std::vector<std::string>>)>(std::move(done));
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                     auto* finish = static_cast<
                         std::function<void(std::optional<std::vector<std::string>>)>*>(data);
                     std::optional<std::vector<std::string>> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       chosen.emplace();
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                       for (GSList* it = names; it; it = it->next) {
                         chosen->emplace_back(static_cast<char*>(it->data));
                       }
                       g_slist_free_full(names, g_free);
                     }
                     (*finish)(std::move(chosen));
                     delete finish;
                     g_object_unref(native);
                   }),
                   callback);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace parlaneo::shell
