/*
 * Decides which commands a page may call and which pages count as the program's own. One half is
 * data: a catalogue of named permissions and sets per module, which resolve_permission_set expands
 * into command keys, and a separate table that maps such keys to grants. The other half runs per
 * call: classify_origin turns a page address into a local or remote origin, and admit_call looks
 * the command up with that origin and the window labels, then refuses or routes it. Both halves
 * meet in the key format "plugin:module|command", which has to be spelled the same wherever it is
 * built.
 */
#include "window/permissions.h"

#include <fnmatch.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace parlaneo::desktop {

namespace {

// The app module's query of the window framework's own version.
constexpr const char* kFrameworkVersion = "framework_version";

// Raw material for one manifest. Each name in default_members must also be in commands, because
// permissions are created from commands alone and resolve_permission_set throws on a member that
// has none.
struct ModuleCommands {
  const char* manifest_key;
  std::vector<std::string> commands;         // every command of the module
  std::vector<std::string> default_members;  // commands allowed by "default", in stored order
};

// For app, webview and window the default list is narrower than the command list and leaves out
// commands such as exit, webview_close and set_title; for the other modules it holds the same
// commands in another order. Names keep their underscores here, since they go into the command
// keys unchanged.
std::vector<ModuleCommands> module_commands() {
  return {
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
        "fetch_data_store_identifiers", kFrameworkVersion, "identifier", "name",
        "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
        "set_dock_visibility", "supports_multiple_windows", "version"},
       {"version", "name", kFrameworkVersion, "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
        "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
        "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"core:resources", {"close"}, {"close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window",
        "get_all_webviews", "internal_toggle_devtools", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
        "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"core:window",
       {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
        "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
        "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom",
        "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
        "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
        "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
        "set_enabled", "set_focus", "set_focusable", "set_fullscreen",
        "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events", "set_max_size",
        "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
        "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
        "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize",
        "unminimize"},
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
        "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
        "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
        "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
        "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
      {"dialog", {"message", "open", "save"}, {"message", "save", "open"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"check", "download", "install", "download_and_install"}},
  };
}

// Works on its own copy, so the caller's command name keeps its underscores: "set_icon" gives
// "set-icon" for the permission identifier while the command stays "set_icon".
std::string hyphenated(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// "core:window" gives "window"; plugin manifests keep their key.
std::string module_of(const std::string& manifest_key) {
  // Command keys carry the bare module name, so the five characters of "core:" must go; otherwise
  // resolved keys would not match those in the table.
  return manifest_key.starts_with("core:") ? manifest_key.substr(5) : manifest_key;
}

// Both arguments are copied to strings because fnmatch needs null-terminated text and a
// string_view does not promise it. With flags 0 a '*' also matches '/', so one star can span
// several path segments of a URL. An fnmatch error counts as no match.
bool glob_matches(const std::string& pattern, std::string_view text) {
  return ::fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

// Local and remote grants never overlap: a local grant ignores the URL and covers local origins
// only, and a remote grant does not apply to local content even if its pattern would fit.
bool context_matches(const ExecutionContext& context, const CallOrigin& origin) {
  if (context.local) return origin.local;
  return !origin.local && glob_matches(context.url_pattern, origin.url);
}

// One hit in either list is enough. A grant with both lists empty matches no window, so leaving
// out the labels does not mean "everywhere".
bool labels_match(const CommandGrant& grant, std::string_view window_label,
                  std::string_view webview_label) {
  for (const auto& p : grant.webview_patterns) {
    if (glob_matches(p, webview_label)) return true;
  }
  for (const auto& p : grant.window_patterns) {
    if (glob_matches(p, window_label)) return true;
  }
  return false;
}

// The granted command names per module, as the table lists them.
const std::vector<std::pair<const char*, std::vector<std::string>>>& granted_commands() {
  // Built once, on the first call, and then shared by reference. The lists hold the same commands
  // that core:default and dialog:default resolve to, but they are separate text: a change to a
  // default list in module_commands does not reach the table unless it is repeated here. The
  // updater module has no entry, so its commands get no grant.
  static const std::vector<std::pair<const char*, std::vector<std::string>>> kGranted = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", kFrameworkVersion}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  return kGranted;
}

}  // namespace

PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  PermissionManifest core;
  core.default_set.identifier = "default";
  // The "core" manifest has no permissions of its own. Its default set only points to the default
  // sets of these modules, with members such as "core:path:default", so each name must also occur
  // as a key in module_commands.
  for (const char* module : {"core:path", "core:event", "core:window", "core:webview",
                             "core:app", "core:image", "core:resources", "core:menu",
                             "core:tray"}) {
    core.default_set.members.push_back(std::string(module) + ":default");
  }
  catalogue.emplace("core", std::move(core));

  for (const auto& module : module_commands()) {
    PermissionManifest manifest;
    manifest.default_set.identifier = "default";
    for (const auto& member : module.default_members) {
      // Uses the same prefix and hyphenation as the permission names below; a difference between
      // the two would leave the set with members that cannot be found.
      manifest.default_set.members.push_back("allow-" + hyphenated(member));
    }
    for (const auto& command : module.commands) {
      const std::string name = hyphenated(command);
      // Each command yields a pair: "set_icon" becomes "allow-set-icon" and "deny-set-icon", with
      // the unhyphenated command in the second member for allow and in the third for deny.
      manifest.permissions["allow-" + name] = {"allow-" + name, {command}, {}};
      manifest.permissions["deny-" + name] = {"deny-" + name, {}, {command}};
    }
    // ask and confirm have no command of their own. Their permissions name "message", so allow-ask
    // and allow-confirm resolve to the same key as allow-message. Neither is part of the default
    // set.
    if (std::string(module.manifest_key) == "dialog") {
      for (const char* alias : {"ask", "confirm"}) {
        manifest.permissions[std::string("allow-") + alias] = {std::string("allow-") + alias,
                                                               {"message"}, {}};
        manifest.permissions[std::string("deny-") + alias] = {std::string("deny-") + alias, {},
                                                              {"message"}};
      }
    }
    catalogue.emplace(module.manifest_key, std::move(manifest));
  }
  return catalogue;
}

// Expands a set or a single permission into command keys, using a work list in place of recursion.
// For "core" and "default" it first queues the module sets, then their allow- members, and each of
// those adds its commands.
std::vector<std::string> resolve_permission_set(const PermissionCatalogue& catalogue,
                                                const std::string& manifest_key,
                                                const std::string& set_identifier) {
  // The ordered set drops duplicates, such as a command reached through two permissions, and gives
  // the result in byte order whatever order the work list was processed in.
  std::set<std::string> keys;
  std::vector<std::pair<std::string, std::string>> pending{{manifest_key, set_identifier}};
  while (!pending.empty()) {
    // Makes copies, because pop_back destroys the element and later additions may move the
    // vector's storage.
    auto [key, id] = pending.back();
    pending.pop_back();
    const auto manifest = catalogue.find(key);
    if (manifest == catalogue.end()) throw std::invalid_argument("unknown manifest " + key);
    const PermissionSet* set = nullptr;
    // The default set is tried first, then the named sets, then the single permissions, so a set
    // hides a permission with the same identifier.
    if (id == manifest->second.default_set.identifier) {
      set = &manifest->second.default_set;
    } else if (auto it = manifest->second.sets.find(id); it != manifest->second.sets.end()) {
      set = &it->second;
    }
    if (set) {
      for (const auto& member : set->members) {
        // Splits at the last colon because manifest keys may contain one: "core:path:default"
        // gives "core:path" and "default". A member without a colon, such as "allow-emit", belongs
        // to the manifest being expanded.
        const auto colon = member.rfind(':');
        if (colon == std::string::npos) {
          pending.emplace_back(key, member);
        } else {
          pending.emplace_back(member.substr(0, colon), member.substr(colon + 1));
        }
      }
      continue;
    }
    const auto permission = manifest->second.permissions.find(id);
    // An unknown name stops the whole expansion, so a misspelt member raises an exception and is
    // not silently left out.
    if (permission == manifest->second.permissions.end()) {
      throw std::invalid_argument("unknown permission " + key + ":" + id);
    }
    // Only the allow list feeds the result; a deny- permission resolves to no keys.
    for (const auto& command : permission->second.allow) {
      keys.insert("plugin:" + module_of(key) + "|" + command);
    }
  }
  return {keys.begin(), keys.end()};
}

PermissionTable build_permission_table() {
  PermissionTable table;
  std::vector<std::string> keys;
  for (const auto& [module, commands] : granted_commands()) {
    // Gives keys such as "plugin:window|title", the same text a caller sends as its command.
    for (const auto& command : commands) keys.push_back("plugin:" + std::string(module) + "|" + command);
  }
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    // Each key gets a single grant, for local content and the pattern "main". A window with
    // another label, or a remote page, finds no grant in this table.
    table.allowed[key] = {CommandGrant{ExecutionContext{true, {}}, {"main"}, {}, std::nullopt}};
  }
  return table;
}

// Returns copies of the matching grants, or nothing. The command is looked up as an exact key;
// patterns apply only to labels and remote URLs.
std::optional<std::vector<CommandGrant>> find_grants(const PermissionTable& table,
                                                     std::string_view command,
                                                     std::string_view window_label,
                                                     std::string_view webview_label,
                                                     const CallOrigin& origin) {
  const std::string key(command);
  // Denials come before grants, so one that matches the origin wins over whatever allowed holds.
  // Labels play no part here: a denial applies to all windows.
  if (auto denied = table.denied.find(key); denied != table.denied.end()) {
    for (const auto& grant : denied->second) {
      if (context_matches(grant.context, origin)) return std::nullopt;
    }
  }
  const auto allowed = table.allowed.find(key);
  if (allowed == table.allowed.end()) return std::nullopt;
  std::vector<CommandGrant> selected;
  // Collects every matching grant and does not stop at the first, so the caller receives all that
  // apply to this window and origin.
  for (const auto& grant : allowed->second) {
    if (context_matches(grant.context, origin) &&
        labels_match(grant, window_label, webview_label)) {
      selected.push_back(grant);
    }
  }
  // An empty list is turned into no value, so a caller that gets a value can rely on at least one
  // grant being in it.
  if (selected.empty()) return std::nullopt;
  return selected;
}

// Looks up the grants, splits the command text into plugin and command, then picks the route. The
// lookup uses the full text and the split only names the target, so both must come from the same
// string.
Admission PermissionAuthority::admit_call(std::string_view command,
                                          std::string_view window_label,
                                          std::string_view webview_label,
                                          const CallOrigin& origin) const {
  std::optional<std::vector<CommandGrant>> grants;
  bool own_permissions = false;
  {
    // The lock covers the lookup and the flag, so both come from the same state of the table. The
    // grants are copies, which is why the rest can run after the lock is released.
    std::lock_guard lock(mutex_);
    grants = find_grants(table_, command, window_label, webview_label, origin);
    own_permissions = table_.own_permissions;
  }
  Admission admission;
  const bool plugin_call = command.starts_with("plugin:");
  if (plugin_call) {
    // "plugin:" has seven characters, so "plugin:window|title" leaves "window|title", with plugin
    // "window" and command "title". Without a bar the whole rest is the plugin name and no command
    // is assigned. A second bar ends the command: "plugin:a|b|c" gives "b".
    const std::string_view rest = command.substr(7);
    const std::size_t bar = rest.find('|');
    admission.plugin = std::string(rest.substr(0, bar));
    if (bar != std::string_view::npos) {
      const std::string_view after = rest.substr(bar + 1);
      admission.command = std::string(after.substr(0, after.find('|')));
    }
  } else {
    admission.command = std::string(command);
  }
  // Plugin calls and calls from remote pages always need a grant. A local call to one of the
  // program's own commands needs one only when own_permissions is set; otherwise it passes even if
  // the lookup found nothing.
  const bool checked = plugin_call || !origin.local || own_permissions;
  if (checked && !grants) {
    admission.route = Admission::Route::refuse;
    admission.error = "Command " + std::string(command) + " not allowed by ACL";
    return admission;
  }
  admission.route = plugin_call ? Admission::Route::plugin : Admission::Route::own;
  // An own command that passed without a grant leaves this list unassigned, so an admitted call
  // does not imply that grants are present.
  if (grants) admission.grants = std::move(*grants);
  return admission;
}

namespace {

constexpr std::string_view kAppOriginPrefix = "tessaro://localhost";
// Written without the final slash, because under_origin examines the character that follows the
// prefix.
constexpr std::string_view kDevOrigin = "http://localhost:5173";

// A bare prefix test would also accept a longer host or port: with port 51730 the prefix for 5173
// fits and leaves "0". The rest must therefore be empty or begin a path, query or fragment. The
// comparison is case-sensitive.
bool under_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

}  // namespace

// The development server counts as local only in a development build; in other builds the same
// address is remote. The result decides which grants can match, since the table built here holds
// local ones only.
CallOrigin classify_origin(std::string_view page_uri, bool development_build) {
  if (under_origin(page_uri, kAppOriginPrefix)) return CallOrigin::local_content();
  if (development_build && under_origin(page_uri, kDevOrigin)) return CallOrigin::local_content();
  return CallOrigin::remote(std::string(page_uri));
}

bool navigation_allowed(std::string_view uri, bool development_build) {
  // Needs its own test because classify_origin would report the blank page as remote. Navigation
  // to it is allowed, but that does not make it local content for command calls.
  if (uri == "about:blank") return true;
  return classify_origin(uri, development_build).local;
}

}  // namespace parlaneo::desktop
