/*
 * Turns a URI list into local file paths in the list's order, leaving out URIs that are not files
 * or that name another host.
 */
#include <glib.h>

#include "parlaneo/shell/shell.h"

namespace parlaneo::shell {

std::vector<std::string> uri_list_paths(std::string_view uri_list) {
  std::vector<std::string> paths;
  // GLib reads up to a terminating NUL, which a string_view does not promise.
  std::string text(uri_list);
  gchar** uris = g_uri_list_extract_uris(text.c_str());
  for (gchar** it = uris; it && *it; ++it) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*it, &host, nullptr);
    const bool local = !host || g_ascii_strcasecmp(host, "localhost") == 0;
    if (path && local) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return paths;
}

}  // namespace parlaneo::shell
