// How the program describes itself to its window: identity, the one window
// "main", build and bundle settings, plugin settings, and the application
// context that bundles them with the assets and the permission authority.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "window/assets.h"
#include "window/permissions.h"

namespace parlaneo::desktop {

// The window's settings, one member per key of the window framework, in the
// framework's order. Absent optional values leave the choice to the system.
struct WindowSettings {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<nlohmann::ordered_json> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  bool no_redirection_bitmap = false;
  std::optional<std::string> theme;
  std::string title_bar_style = "Visible";
  std::optional<nlohmann::ordered_json> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<nlohmann::ordered_json> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::string> background_color;
  std::optional<std::string> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  std::string scroll_bar_style = "default";
  bool limit_navigations_to_app_bound_domains = false;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled = true;
};

struct SecuritySettings {
  std::optional<std::string> csp;      // none, release or development
  std::optional<std::string> dev_csp;
  std::string pattern = "brownfield";  // no isolation layer
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
};

struct AppSection {
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  bool tray_icon = false;
  bool with_global_script_interface = false;
  bool macos_private_api = false;
  bool enable_gtk_app_id = false;
};

struct BuildSection {
  std::string dev_url;          // where the development server answers
  std::string frontend_dist;    // the built page, relative to the manifest
};

struct BundleSection {
  std::vector<std::string> icons;
  nlohmann::ordered_json windows;  // installer settings: no texts
  nlohmann::ordered_json linux;    // framework defaults
  nlohmann::ordered_json macos;    // framework defaults
  std::string ios_minimum_system_version = "15.0";
  int android_min_sdk_version = 24;
};

// Plugin name to its settings; members of each value ordered by name.
using PluginSettings = std::unordered_map<std::string, nlohmann::json>;

struct AppManifest {
  std::string product_name;
  std::string version;
  std::string identifier;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  PluginSettings plugins;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// A default window icon as RGBA pixels.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::string png;  // the image it was decoded from
};

struct AppContext {
  AppManifest manifest;
  PackageIdentity package;
  std::unique_ptr<EmbeddedAssets> assets;
  std::optional<WindowIcon> default_window_icon;
  std::shared_ptr<PermissionAuthority> authority;
  std::optional<std::vector<std::string>> plugin_scripts;  // none
};

// The manifest's literal values.
AppManifest build_manifest();
// Parses "MAJOR.MINOR.PATCH[-pre][+build]"; nothing when it is not one.
std::optional<SemVer> parse_semver(std::string_view text);
// Everything the window needs; the asset source is taken over.
AppContext build_app_context(std::unique_ptr<EmbeddedAssets> assets);

// The manifest as JSON, keys in the record's order (for tests and diagnostics).
nlohmann::ordered_json manifest_json(const AppManifest& manifest);

}  // namespace parlaneo::desktop
