// Which framework commands the page may call, and the check every call from
// the page passes before anything of it runs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlaneo::desktop {

// Where a grant applies: local content, or remote pages whose address the
// URL pattern accepts.
struct ExecutionContext {
  bool local = true;
  std::string url_pattern;  // remote only
};

struct CommandGrant {
  ExecutionContext context;
  std::vector<std::string> window_patterns;   // globs over window labels
  std::vector<std::string> webview_patterns;  // globs over webview labels
  std::optional<std::uint64_t> scope_id;
};

struct PermissionTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, std::string> command_scopes;
  std::map<std::string, std::string> global_scopes;
  bool own_permissions = false;  // the program defines permissions for its own commands
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
  bool has_global_scope_schema = false;
};

// Manifest key ("core:window", "dialog") to its manifest.
using PermissionCatalogue = std::map<std::string, PermissionManifest>;

// The page that makes a call: loaded from the application's own content, or
// from anywhere else (with its address).
struct CallOrigin {
  bool local = true;
  std::string url;
  static CallOrigin local_content() { return {true, {}}; }
  static CallOrigin remote(std::string url) { return {false, std::move(url)}; }
};

// Every permission the framework and its dialog and update plugins define.
PermissionCatalogue build_permission_catalogue();
// The 95 granted commands, each with the one grant for the window "main" and
// local content.
PermissionTable build_permission_table();
// The command keys that a set of a manifest allows, resolved through the
// catalogue ("core" + "default" names the nine module default sets).
std::vector<std::string> resolve_permission_set(const PermissionCatalogue& catalogue,
                                                const std::string& manifest_key,
                                                const std::string& set_identifier);

// The grants that admit the command for these labels and this origin;
// nothing when none does.
std::optional<std::vector<CommandGrant>> find_grants(const PermissionTable& table,
                                                     std::string_view command,
                                                     std::string_view window_label,
                                                     std::string_view webview_label,
                                                     const CallOrigin& origin);

// What happens to one call.
struct Admission {
  enum class Route { refuse, own, plugin };
  Route route = Route::refuse;
  std::string error;    // refuse: the text the page receives
  std::string plugin;   // plugin: the plugin's name
  std::string command;  // own: the full name; plugin: the command without prefix
  std::vector<CommandGrant> grants;
};

// The framework's check of page calls, made from the catalogue and the table;
// the table is read under one lock.
class PermissionAuthority {
 public:
  PermissionAuthority(PermissionCatalogue catalogue, PermissionTable table)
      : catalogue_(std::move(catalogue)), table_(std::move(table)) {}

  Admission admit_call(std::string_view command, std::string_view window_label,
                       std::string_view webview_label, const CallOrigin& origin) const;

  const PermissionTable& table() const { return table_; }
  const PermissionCatalogue& catalogue() const { return catalogue_; }

 private:
  PermissionCatalogue catalogue_;
  PermissionTable table_;
  mutable std::mutex mutex_;
};

// The origin of a page: local when it was loaded from the asset origin; the
// development server counts as local only in development builds.
CallOrigin classify_origin(std::string_view page_uri, bool development_build);
// Whether the window may show this address at all (main frame or sub-frame).
bool navigation_allowed(std::string_view uri, bool development_build);

}  // namespace parlaneo::desktop
