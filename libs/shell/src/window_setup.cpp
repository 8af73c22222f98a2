// The window and its web view: the window's settings, icon and background,
// the view with its settings, the parts that serve and answer the page, the
// navigation policy, the context menu and the hand-over of the view to a
// WebDriver automation session.
#include "shell_impl.h"

#include <string>
#include <vector>

#include "software_gl.h"

namespace parlaneo::shell {

namespace {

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

// The page's own right-click menus call preventDefault and never get here.
// Elsewhere WebKit's menu (back, forward, reload) has no place in an app: no
// menu at all, except in a text field, where it keeps cut, copy and paste,
// as they stand (greyed out without a selection), in the app's words. A
// build with developer extras keeps the inspector's entry.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer data) {
  const ShellOptions& o = impl_of(data)->options;
  struct Kept {
    WebKitContextMenuAction action;
    const std::string* label;  // none: WebKit's own
    bool found = false;
    bool enabled = false;
  };
  const bool editable = webkit_hit_test_result_context_is_editable(hit);
  std::vector<Kept> kept;
  if (editable) {
    kept = {{WEBKIT_CONTEXT_MENU_ACTION_CUT, &o.cut_label},
            {WEBKIT_CONTEXT_MENU_ACTION_COPY, &o.copy_label},
            {WEBKIT_CONTEXT_MENU_ACTION_PASTE, &o.paste_label}};
  }
  if (o.developer_extras) kept.push_back({WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, nullptr});
  for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    const auto action = webkit_context_menu_item_get_stock_action(item);
    for (auto& k : kept) {
      if (k.action != action) continue;
      k.found = true;
      GAction* g = webkit_context_menu_item_get_gaction(item);
      k.enabled = !g || g_action_get_enabled(g);
    }
  }
  webkit_context_menu_remove_all(menu);
  for (const auto& k : kept) {
    if (!k.found) continue;
    WebKitContextMenuItem* item =
        k.label ? webkit_context_menu_item_new_from_stock_action_with_label(k.action,
                                                                            k.label->c_str())
                : webkit_context_menu_item_new_from_stock_action(k.action);
    if (GAction* g = webkit_context_menu_item_get_gaction(item); g && G_IS_SIMPLE_ACTION(g))
      g_simple_action_set_enabled(G_SIMPLE_ACTION(g), k.enabled);
    webkit_context_menu_append(menu, item);
  }
  // TRUE shows nothing.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = impl_of(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->options.window.title.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
}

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
  register_asset_scheme(impl);
  if (o.automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started),
                     impl);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  connect_page_calls(impl, content);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, o.developer_extras);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, o.console_to_stdout);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Where the only GL is software, WebKit's GPU paths (compositing on a
  // thread of its own, Skia's GPU painting) run on Mesa's rasteriser, which
  // has crashed the page's process: the page is drawn on the processor
  // instead. Real graphics hardware keeps them.
  if (display_gl_is_software(gdk_display_get_default())) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context,
                                            "user-content-manager", content, "settings",
                                            settings, "is-controlled-by-automation",
                                            o.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(impl->view, "context-menu", G_CALLBACK(on_context_menu), impl);
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
  if (!o.automation) connect_page_dialogs(impl);
  g_signal_connect(impl->view, "create", G_CALLBACK(on_create), impl);
  connect_page_process(impl);
  g_signal_connect(impl->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     auto* self = impl_of(data);
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     self->page_gone();
                     if (!self->committed_handler) return;
                     const char* uri = webkit_web_view_get_uri(view);
                     self->committed_handler(uri ? uri : "");
                   }),
                   impl);

  if (o.window.drag_drop_enabled) connect_file_drops(impl);
}

}  // namespace

void make_window(Shell::Impl* impl) {
  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_window_settings(impl);
  make_view(impl);
  apply_background(impl);
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
}

}  // namespace parlaneo::shell
