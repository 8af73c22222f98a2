/*
 * Checks who may call which command. The catalogue describes the permissions that exist, the table
 * holds those granted, and the authority combines both to route a call to a plugin, to the
 * application's own commands or to a refusal. The first tests compare table and catalogue with
 * each other and with fixed counts; the later ones send calls through the decision and vary the
 * command, window label and origin. The last test covers how an address is classed as local or
 * remote, on which the decision depends.
 */
#include <gtest/gtest.h>

#include <set>

#include "window/permissions.h"

namespace parlaneo::desktop {
namespace {

TEST(PermissionTable, GrantsExactlyTheDefaultSetsOfCoreAndDialog) {
  const PermissionTable table = build_permission_table();
  const PermissionCatalogue catalogue = build_permission_catalogue();
  // The expected keys are derived from the catalogue and not listed by hand. A set takes in both
  // results, so a key found in both counts once.
  std::set<std::string> resolved;
  for (const auto& key : resolve_permission_set(catalogue, "core", "default")) resolved.insert(key);
  for (const auto& key : resolve_permission_set(catalogue, "dialog", "default")) resolved.insert(key);

  std::set<std::string> granted;
  for (const auto& [key, grants] : table.allowed) {
    granted.insert(key);
    // Asserted because the lines below read grants[0], which must exist.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].context.local) << key;
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"}) << key;
    // The window pattern main is what ties the grant to a window; no webview pattern widens it.
    EXPECT_TRUE(grants[0].webview_patterns.empty()) << key;
    EXPECT_FALSE(grants[0].scope_id.has_value()) << key;
  }
  EXPECT_EQ(granted, resolved);
  EXPECT_EQ(granted.size(), 95u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.own_permissions);

  // Per module, as granted.
  std::map<std::string, int> per_module;
  for (const auto& key : granted) {
    // Skips the seven characters of plugin: and stops at the bar. In plugin:dialog|open the bar is
    // at 13, so 13 - 7 = 6 characters give dialog.
    per_module[key.substr(7, key.find('|') - 7)]++;
  }
  // These counts add up to the 95 keys checked above, so moving a command from one module to
  // another fails here although the total stays the same.
  const std::map<std::string, int> expected{
      {"app", 8},       {"dialog", 3}, {"event", 4}, {"image", 5},    {"menu", 22},
      {"path", 8},      {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_module, expected);
  for (const char* key : {"plugin:dialog|open", "plugin:event|listen", "plugin:event|unlisten",
                          "plugin:window|title", "plugin:app|version"}) {
    EXPECT_TRUE(granted.contains(key)) << key;
  }
}

TEST(PermissionCatalogue, HasTwelveManifestsWithAllowAndDenyPerCommand) {
  const PermissionCatalogue catalogue = build_permission_catalogue();
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : catalogue) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image",
                                             "core:menu", "core:path", "core:resources",
                                             "core:tray", "core:webview", "core:window", "dialog",
                                             "updater"}));
  EXPECT_TRUE(catalogue.at("core").permissions.empty());
  // core has no permissions of its own. Its default set names the default sets of other manifests,
  // so resolving it means following those names.
  EXPECT_EQ(catalogue.at("core").default_set.members.front(), "core:path:default");
  // Each command has one allow and one deny permission, so 79 window commands make 158 entries.
  EXPECT_EQ(catalogue.at("core:window").permissions.size(), 2u * 79);
  EXPECT_EQ(catalogue.at("core:app").permissions.size(), 2u * 16);
  EXPECT_EQ(catalogue.at("core:webview").permissions.size(), 2u * 18);
  const auto& dialog = catalogue.at("dialog").permissions;
  // All three permissions allow the single command message. No key for ask or confirm arises from
  // them, which is why direct calls to those two are refused in the admission cases.
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(dialog.at(id).allow, std::vector<std::string>{"message"}) << id;
  }
  EXPECT_EQ(dialog.at("deny-ask").deny, std::vector<std::string>{"message"});
  // The permission name uses hyphens where the command name uses underscores.
  EXPECT_EQ(catalogue.at("core:window").permissions.at("allow-set-title").allow,
            std::vector<std::string>{"set_title"});
  // The updater's default set can be resolved but is not part of the table, so being in the
  // catalogue does not grant a call.
  EXPECT_EQ(resolve_permission_set(catalogue, "updater", "default").size(), 4u);
}

// A name with the plugin: prefix needs a matching grant for its exact spelling, window and origin.
// Any other name counts as an own command: it passes from local content whatever the window, even
// if no such command exists, and is refused from a remote page. A refusal quotes the command as it
// was sent.
TEST(AdmitCall, AdmitsOrRefusesByTableOriginAndLabels) {
  struct Case {
    const char* name;
    const char* command;
    const char* window;
    CallOrigin origin;
    Admission::Route route;
    const char* error_or_target;  // the refusal text, or plugin/command routed to
  };
  const CallOrigin local = CallOrigin::local_content();
  const CallOrigin remote = CallOrigin::remote("https://evil.example/page");
  using R = Admission::Route;
  const Case cases[] = {
      {"granted dialog open", "plugin:dialog|open", "main", local, R::plugin, "dialog/open"},
      {"granted listen", "plugin:event|listen", "main", local, R::plugin, "event/listen"},
      {"granted unlisten", "plugin:event|unlisten", "main", local, R::plugin, "event/unlisten"},
      {"granted but never called", "plugin:menu|popup", "main", local, R::plugin, "menu/popup"},
      {"own command", "send_file", "main", local, R::own, "/send_file"},
      {"unknown own name reaches the dispatcher", "no_such_command", "main", local, R::own,
       "/no_such_command"},
      {"own command in another window", "get_session", "other", local, R::own, "/get_session"},
      {"ungranted window command", "plugin:window|set_title", "main", local, R::refuse,
       "Command plugin:window|set_title not allowed by ACL"},
      {"updater is in no grant", "plugin:updater|check", "main", local, R::refuse,
       "Command plugin:updater|check not allowed by ACL"},
      {"dialog ask has no key", "plugin:dialog|ask", "main", local, R::refuse,
       "Command plugin:dialog|ask not allowed by ACL"},
      {"dialog confirm has no key", "plugin:dialog|confirm", "main", local, R::refuse,
       "Command plugin:dialog|confirm not allowed by ACL"},
      {"letter case matters", "plugin:Dialog|open", "main", local, R::refuse,
       "Command plugin:Dialog|open not allowed by ACL"},
      {"further | part", "plugin:dialog|open|x", "main", local, R::refuse,
       "Command plugin:dialog|open|x not allowed by ACL"},
      {"unknown plugin", "plugin:nosuch|open", "main", local, R::refuse,
       "Command plugin:nosuch|open not allowed by ACL"},
      {"plugin without command", "plugin:dialog", "main", local, R::refuse,
       "Command plugin:dialog not allowed by ACL"},
      {"own command from a remote page", "send_file", "main", remote, R::refuse,
       "Command send_file not allowed by ACL"},
      {"granted plugin from a remote page", "plugin:event|listen", "main", remote, R::refuse,
       "Command plugin:event|listen not allowed by ACL"},
      {"plugin in another window", "plugin:dialog|open", "settings", local, R::refuse,
       "Command plugin:dialog|open not allowed by ACL"},
  };
  const PermissionAuthority authority(build_permission_catalogue(), build_permission_table());
  for (const auto& c : cases) {
    // The same label serves as window and webview, so these cases do not tell the two apart; the
    // grant tests further down do.
    const Admission a = authority.admit_call(c.command, c.window, c.window, c.origin);
    EXPECT_EQ(a.route, c.route) << c.name;
    if (c.route == R::refuse) {
      EXPECT_EQ(a.error, c.error_or_target) << c.name;
    } else {
      // An own command leaves the plugin name empty, so send_file is expected as /send_file with a
      // leading slash.
      EXPECT_EQ(a.plugin + "/" + a.command, c.error_or_target) << c.name;
    }
  }
}

TEST(AdmitCall, GrantsTravelWithAPluginCall) {
  const PermissionAuthority authority(build_permission_catalogue(), build_permission_table());
  const Admission a = authority.admit_call("plugin:dialog|open", "main", "main",
                                           CallOrigin::local_content());
  // An admitted plugin call brings along the grants that matched, so its receiver can read their
  // patterns without a second lookup.
  ASSERT_EQ(a.grants.size(), 1u);
  EXPECT_EQ(a.grants[0].window_patterns, std::vector<std::string>{"main"});
}

TEST(FindGrants, DeniedGrantsAndRemoteContextsFollowTheirPatterns) {
  PermissionTable table = build_permission_table();
  // A grant whose context is not local applies to remote pages matching the URL pattern. The host
  // a.example.com fits the wildcard and evil.test does not. Local content is refused as well, so a
  // remote grant does not include the application's own pages.
  const CommandGrant remote_grant{ExecutionContext{false, "https://*.example.com/*"}, {"main"}, {}, {}};
  table.allowed["plugin:window|set_title"] = {remote_grant};
  EXPECT_TRUE(find_grants(table, "plugin:window|set_title", "main", "main",
                          CallOrigin::remote("https://a.example.com/x")));
  EXPECT_FALSE(find_grants(table, "plugin:window|set_title", "main", "main",
                           CallOrigin::remote("https://evil.test/x")));
  EXPECT_FALSE(find_grants(table, "plugin:window|set_title", "main", "main",
                           CallOrigin::local_content()));
  // A deny for the origin wins over the allow.
  table.denied["plugin:dialog|open"] = {
      CommandGrant{ExecutionContext{true, {}}, {"*"}, {}, {}}};
  // The allow entry for this command is still in the table; the added deny, with the window
  // pattern *, is what turns the answer to false.
  EXPECT_FALSE(find_grants(table, "plugin:dialog|open", "main", "main", CallOrigin::local_content()));
  // Webview patterns are tried as well as window patterns.
  table.allowed["plugin:image|new"] = {CommandGrant{ExecutionContext{true, {}}, {}, {"view-*"}, {}}};
  // The third argument is the window label and the fourth the webview label. The pattern view-* is
  // held against the webview alone, so swapping the two labels below finds nothing.
  EXPECT_TRUE(find_grants(table, "plugin:image|new", "w", "view-1", CallOrigin::local_content()));
  EXPECT_FALSE(find_grants(table, "plugin:image|new", "view-1", "w", CallOrigin::local_content()));
}

TEST(CallOrigins, OnlyTheAppOriginIsLocal) {
  struct Case {
    const char* uri;
    bool development_build;
    bool local;
    bool navigable;
  };
  // Sharing a prefix with the application's address is not enough: the host must end there,
  // followed by nothing, a slash or a query. That keeps out localhost.evil.example, and in the
  // same way port 51730 does not pass for 5173.
  const Case cases[] = {
      {"tessaro://localhost/index.html", false, true, true},
      {"tessaro://localhost/", false, true, true},
      {"tessaro://localhost", false, true, true},
      {"tessaro://localhost?x", false, true, true},
      {"tessaro://localhost.evil.example/", false, false, false},
      {"tessaro://other/index.html", false, false, false},
      {"http://127.0.0.1:8080/", false, false, false},
      {"https://evil.example/tessaro://localhost/", false, false, false},
      {"file:///etc/passwd", false, false, false},
      {"data:text/html,hi", false, false, false},
      {"", false, false, false},
      // An empty document shows nothing from elsewhere, but it is not local.
      {"about:blank", false, false, true},
      // The development server is local only in a development build.
      {"http://localhost:5173/", false, false, false},
      {"http://localhost:5173/", true, true, true},
      {"http://localhost:51730/", true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_origin(c.uri, c.development_build).local, c.local) << c.uri;
    // Checked apart from locality because about:blank may be navigated to without being local.
    EXPECT_EQ(navigation_allowed(c.uri, c.development_build), c.navigable) << c.uri;
    if (!c.local) {
      // A remote origin keeps the full address, which is what the URL patterns of remote grants
      // are matched against.
      EXPECT_EQ(classify_origin(c.uri, c.development_build).url, c.uri);
    }
  }
}

}  // namespace
}  // namespace parlaneo::desktop
