// Test helper: drags files onto a point of the screen the way a file manager
// does. Opens a small drag source window at the bottom right, then moves the
// pointer with XTest from there to the target point and releases it once the
// window there has accepted the drag and has been told that very point (the
// toolkit tells a target a new position only after it answered the last one,
// so a release right after the last move may drop at an earlier point, or,
// before any answer, cancel the drag).
//
//   drag_files X Y FILE...     (exit status 0 once the drag has ended)
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Plan {
  int target_x = 0, target_y = 0;
  int source_x = 0, source_y = 0;
  std::vector<std::string> uris;
  int step = 0;
  bool ended = false;
  GdkDragContext* drag = nullptr;  // from "drag-begin" on
};

constexpr int kMoves = 12;

void pointer_to(int x, int y) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XFlush(display);
}

void button(bool press) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeButtonEvent(display, 1, press ? True : False, CurrentTime);
  XFlush(display);
}

// Once the target has accepted the drag, tells it the pointer's point (the
// toolkit sends it only when no answer is outstanding, else it answers true)
// and then releases the button: the drop lands on that point. Until then,
// false: asked again at the next step.
bool released_when_told(Plan* plan) {
  GdkDragContext* drag = plan->drag;
  if (drag == nullptr) return false;
  GdkWindow* target = gdk_drag_context_get_dest_window(drag);
  if (target == nullptr || gdk_drag_context_get_selected_action(drag) == 0) return false;
  if (gdk_drag_motion(drag, target, gdk_drag_context_get_protocol(drag), plan->target_x,
                      plan->target_y, GDK_ACTION_COPY, GDK_ACTION_COPY, GDK_CURRENT_TIME)) {
    return false;
  }
  button(false);
  return true;
}

gboolean next_step(gpointer data) {
  auto* plan = static_cast<Plan*>(data);
  const int s = plan->step++;
  if (s == 0) {
    pointer_to(plan->source_x, plan->source_y);
  } else if (s == 1) {
    button(true);
  } else if (s - 2 <= kMoves) {
    const double t = double(s - 2) / kMoves;
    pointer_to(plan->source_x + int((plan->target_x - plan->source_x) * t),
               plan->source_y + int((plan->target_y - plan->source_y) * t));
  } else if (s - 2 <= kMoves + 3) {
    pointer_to(plan->target_x + (s % 2), plan->target_y);  // a few moves over the target
  } else if (s - 2 == kMoves + 4) {
    pointer_to(plan->target_x, plan->target_y);
  } else if (released_when_told(plan)) {
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: drag_files X Y FILE...\n");
    return 2;
  }
  Plan plan;
  plan.target_x = std::atoi(argv[1]);
  plan.target_y = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri) plan.uris.emplace_back(uri);
    g_free(uri);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root), height = gdk_window_get_height(root);
  gtk_window_move(GTK_WINDOW(window), width - 140, height - 140);
  plan.source_x = width - 80;
  plan.source_y = height - 80;
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  static const GtkTargetEntry kFiles[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, kFiles, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* selection,
                                  guint, guint, gpointer data) {
                     auto* plan = static_cast<Plan*>(data);
                     std::vector<gchar*> uris;
                     for (auto& u : plan->uris) uris.push_back(u.data());
                     uris.push_back(nullptr);
                     gtk_selection_data_set_uris(selection, uris.data());
                   }),
                   &plan);
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag,
                                                     gpointer data) {
                     static_cast<Plan*>(data)->drag = drag;
                   }),
                   &plan);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer data) {
                     static_cast<Plan*>(data)->ended = true;
                     gtk_main_quit();
                   }),
                   &plan);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                     g_timeout_add(60, next_step, data);
                     return FALSE;
                   }),
                   &plan);
  gtk_widget_show_all(window);
  // A drag that never ends (no target accepts) gives up; a busy machine may
  // take many seconds to answer.
  g_timeout_add_seconds(90, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return plan.ended ? 0 : 1;
}
