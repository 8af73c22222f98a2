/*
 * Produces the fixed description the program starts from and joins it to the objects the window
 * needs. build_app_context drives the work: it fills a manifest from literals, parses that
 * manifest's version text into numbers, looks up an icon and creates the permission authority from
 * the catalogue and table built in permissions.cpp. A literal that fails its check ends in an
 * exception, so no half-built context is returned. manifest_json stands apart from this path and
 * turns a finished manifest into JSON with a stable key order.
 */
#include "window/manifest.h"

#include <charconv>
#include <stdexcept>

#ifndef PARLANEO_UPDATER_PUBKEY
// A definition given by the build wins; this fallback lets the file compile without one.
#define PARLANEO_UPDATER_PUBKEY ""
#endif

namespace parlaneo::desktop {

namespace {

using nlohmann::ordered_json;

// Host and port are repeated in kDevOrigin in permissions.cpp, which decides whether a page from
// this server counts as local, so the two must change together.
constexpr std::string_view kDevUrl = "http://localhost:5173/";

// Stops the build of the context on a value that does not parse.
[[noreturn]] void unwrap_failed(std::string_view what) {
  throw std::runtime_error("called `Result::unwrap()` on an `Err` value: " + std::string(what));
}

// An empty optional becomes an explicit null, so its key still appears in the output. Both
// branches name ordered_json because the two sides of ?: need a common type.
template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Accepts plain decimal digits only: "0" passes, "01" fails for its leading zero, and a sign,
// trailing text or a value beyond 64 bits fails too. out may already be written on failure, as
// with "12a", so callers must drop it.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part is cut off first because it may itself contain a dash: "1.2.3+a-b" gives build
  // "a-b" and leaves "1.2.3". Looking for the dash first would split inside the build text.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The first dash is the separator and later ones belong to the pre-release text, so "1.0.0-rc-1"
  // gives pre "rc-1".
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  const std::size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const std::size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) ||
      !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

// Settings not assigned here keep the defaults from the struct definitions, so a changed default
// in the header also changes this manifest.
AppManifest build_manifest() {
  AppManifest m;
  m.product_name = "Tessaro";
  m.version = "0.4.0";
  m.identifier = "com.quirn.tessaro";

  WindowSettings main;
  main.label = "main";
  main.url = "index.html";
  // Copies the product name, which therefore has to be set before this point.
  main.title = m.product_name;
  main.width = 960;
  main.height = 680;
  main.min_width = 800;
  main.min_height = 600;
  main.drag_drop_enabled = true;
  main.center = false;
  main.resizable = true;
  m.app.windows.push_back(main);

  // Checks the constant on every call, so an edit that drops the scheme or the final slash fails
  // at start-up with an exception.
  if (!kDevUrl.starts_with("http://") || !kDevUrl.ends_with("/")) unwrap_failed("dev url");
  m.build.dev_url = std::string(kDevUrl);
  m.build.frontend_dist = "../dist";

  m.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  // A default-constructed JSON value is null; assigning an empty object makes these three sections
  // print as {}.
  m.bundle.windows = ordered_json::object();
  m.bundle.linux = ordered_json::object();
  m.bundle.macos = ordered_json::object();
  m.bundle.ios_minimum_system_version = "15.0";
  m.bundle.android_min_sdk_version = 24;

  // The inner pair starts with a string, so the JSON library reads the braces as an object with
  // one key, not as an array.
  m.plugins["updater"] = nlohmann::json{{"pubkey", PARLANEO_UPDATER_PUBKEY}};
  return m;
}

AppContext build_app_context(std::unique_ptr<EmbeddedAssets> assets) {
  AppContext context;
  // Comes first because the version check and the package identity below read from the stored
  // manifest.
  context.manifest = build_manifest();
  context.assets = std::move(assets);

  // The default window icon: the 32-pixel image of the program's icon set.
  static const EmbeddedAssets icons(icon_asset_entries());
  // Without this entry the icon stays empty and start-up goes on. The size is stated here, not
  // read from the image, and the bytes are kept without decoding.
  if (auto png = icons.get("/32.png")) context.default_window_icon = WindowIcon{32, 32, *png};

  auto version = parse_semver(context.manifest.version);
  // unwrap_failed throws and never returns, so the dereference of version below always finds a
  // value.
  if (!version) unwrap_failed("version");
  // Positional initialisation: the values follow the member order of PackageIdentity, and three
  // neighbouring strings would swap unnoticed if that order changed.
  context.package = {context.manifest.product_name, *version, "", "Parlaneo 桌面客户端",
                     "parlaneo-desktop"};
  context.authority = std::make_shared<PermissionAuthority>(build_permission_catalogue(),
                                                            build_permission_table());
  return context;
}

namespace {

// Keys come out in the order of these assignments because ordered_json keeps insertion order. A
// new member of WindowSettings appears in the output only once a line is added here.
ordered_json window_json(const WindowSettings& w) {
  ordered_json j;
  j["label"] = w.label;
  j["create"] = w.create;
  j["url"] = w.url;
  j["userAgent"] = optional_json(w.user_agent);
  j["dragDropEnabled"] = w.drag_drop_enabled;
  j["center"] = w.center;
  j["x"] = optional_json(w.x);
  j["y"] = optional_json(w.y);
  // Sizes are doubles, so a width of 960 is printed as 960.0.
  j["width"] = w.width;
  j["height"] = w.height;
  j["minWidth"] = optional_json(w.min_width);
  j["minHeight"] = optional_json(w.min_height);
  j["maxWidth"] = optional_json(w.max_width);
  j["maxHeight"] = optional_json(w.max_height);
  j["preventOverflow"] = optional_json(w.prevent_overflow);
  j["resizable"] = w.resizable;
  j["maximizable"] = w.maximizable;
  j["minimizable"] = w.minimizable;
  j["closable"] = w.closable;
  j["title"] = w.title;
  j["fullscreen"] = w.fullscreen;
  j["focus"] = w.focus;
  j["focusable"] = w.focusable;
  j["transparent"] = w.transparent;
  j["maximized"] = w.maximized;
  j["visible"] = w.visible;
  j["decorations"] = w.decorations;
  j["alwaysOnBottom"] = w.always_on_bottom;
  j["alwaysOnTop"] = w.always_on_top;
  j["visibleOnAllWorkspaces"] = w.visible_on_all_workspaces;
  j["contentProtected"] = w.content_protected;
  j["skipTaskbar"] = w.skip_taskbar;
  j["windowClassname"] = optional_json(w.window_classname);
  j["noRedirectionBitmap"] = w.no_redirection_bitmap;
  j["theme"] = optional_json(w.theme);
  j["titleBarStyle"] = w.title_bar_style;
  j["trafficLightPosition"] = optional_json(w.traffic_light_position);
  j["hiddenTitle"] = w.hidden_title;
  j["acceptFirstMouse"] = w.accept_first_mouse;
  j["tabbingIdentifier"] = optional_json(w.tabbing_identifier);
  j["additionalBrowserArgs"] = optional_json(w.additional_browser_args);
  j["shadow"] = w.shadow;
  j["windowEffects"] = optional_json(w.window_effects);
  j["incognito"] = w.incognito;
  j["parent"] = optional_json(w.parent);
  j["proxyUrl"] = optional_json(w.proxy_url);
  j["zoomHotkeysEnabled"] = w.zoom_hotkeys_enabled;
  j["browserExtensionsEnabled"] = w.browser_extensions_enabled;
  j["useHttpsScheme"] = w.use_https_scheme;
  j["devtools"] = optional_json(w.devtools);
  j["backgroundColor"] = optional_json(w.background_color);
  j["backgroundThrottling"] = optional_json(w.background_throttling);
  j["javascriptDisabled"] = w.javascript_disabled;
  j["allowLinkPreview"] = w.allow_link_preview;
  j["disableInputAccessoryView"] = w.disable_input_accessory_view;
  j["dataDirectory"] = optional_json(w.data_directory);
  // When set, the sixteen bytes become a JSON array of sixteen numbers.
  j["dataStoreIdentifier"] = optional_json(w.data_store_identifier);
  j["scrollBarStyle"] = w.scroll_bar_style;
  j["limitNavigationsToAppBoundDomains"] = w.limit_navigations_to_app_bound_domains;
  j["activityName"] = optional_json(w.activity_name);
  j["createdByActivityName"] = optional_json(w.created_by_activity_name);
  j["requestedBySceneIdentifier"] = optional_json(w.requested_by_scene_identifier);
  j["generalAutofillEnabled"] = w.general_autofill_enabled;
  return j;
}

}  // namespace

ordered_json manifest_json(const AppManifest& m) {
  ordered_json j;
  j["productName"] = m.product_name;
  j["version"] = m.version;
  j["identifier"] = m.identifier;
  // Starting from an array makes a manifest without windows print [] instead of null.
  ordered_json windows = ordered_json::array();
  for (const auto& w : m.app.windows) windows.push_back(window_json(w));
  j["app"] = {
      {"windows", windows},
      {"security",
       {{"csp", optional_json(m.app.security.csp)},
        {"devCsp", optional_json(m.app.security.dev_csp)},
        {"pattern", m.app.security.pattern},
        {"freezePrototype", m.app.security.freeze_prototype},
        {"dangerousDisableAssetCspModification",
         m.app.security.dangerous_disable_asset_csp_modification}}},
      {"trayIcon", m.app.tray_icon},
      {"withGlobalScriptInterface", m.app.with_global_script_interface},
      {"macOSPrivateApi", m.app.macos_private_api},
      {"enableGTKAppId", m.app.enable_gtk_app_id}};
  j["build"] = {{"devUrl", m.build.dev_url}, {"frontendDist", m.build.frontend_dist}};
  // The double braces around a single pair, as for iOS, make a nested object; with one pair of
  // braces the name and value would become a two-element array.
  j["bundle"] = {{"icon", m.bundle.icons},
                 {"windows", m.bundle.windows},
                 {"linux", m.bundle.linux},
                 {"macOS", m.bundle.macos},
                 {"iOS", {{"minimumSystemVersion", m.bundle.ios_minimum_system_version}}},
                 {"android", {{"minSdkVersion", m.bundle.android_min_sdk_version}}}};
  ordered_json plugins = ordered_json::object();
  // Plugin names in byte order, so the dump does not depend on the hash map.
  std::map<std::string, nlohmann::json> sorted(m.plugins.begin(), m.plugins.end());
  // Plugin values are plain json, a different type from ordered_json, so each is converted by
  // printing and parsing it again. Their inner keys are already sorted by name and stay so.
  for (const auto& [name, value] : sorted) plugins[name] = ordered_json::parse(value.dump());
  j["plugins"] = plugins;
  return j;
}

}  // namespace parlaneo::desktop
