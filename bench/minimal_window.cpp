// The least a GTK 3 + WebKitGTK 4.1 program does to show a page: a window of
// the program's size and title with one web view loading a local file. The
// window start-up benchmark runs it as the baseline of the program's own
// start, on a static copy of the program's login screen. With
// --like-program it makes the program's one choice about drawing: no GPU
// paths where the display's only GL is software.
// Usage: bench_minimal_window [--like-program] FILE.html
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "software_gl.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool like_program = argc == 3 && std::strcmp(argv[1], "--like-program") == 0;
  if (argc != 2 && !like_program) {
    g_printerr("usage: bench_minimal_window [--like-program] FILE.html\n");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Tessaro");
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
  GtkWidget* view = webkit_web_view_new();
  if (like_program && parlaneo::shell::display_gl_is_software(gdk_display_get_default())) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gchar* uri = g_filename_to_uri(argv[argc - 1], nullptr, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
