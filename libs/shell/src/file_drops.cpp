// Files dragged over the view and dropped on it, from the toolkit's drag
// signals to drag events with the files' local paths (drag_tracker.h).
#include "shell_impl.h"

namespace parlaneo::shell {

namespace {

bool offers_files(Shell::Impl* impl, GtkWidget* widget, GdkDragContext* context) {
  // GDK_NONE means the drag offers no text/uri-list; the handlers then leave it to the view's
  // other handlers.
  return gtk_drag_dest_find_target(widget, context, impl->file_targets) != GDK_NONE;
}

void request_drag_data(GtkWidget* widget, GdkDragContext* context, guint time) {
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto* impl = impl_of(data);
  if (!offers_files(impl, widget, context)) return FALSE;
  // True only for the first motion of a visit, so the paths are asked for once; the enter event
  // waits until they reach on_drag_data_received.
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
  // The idle callback runs only after the toolkit's current dispatch, so a drop reported right
  // after this leave is already noted and leave_settled() emits nothing.
  g_idle_add(settle_leave, impl);
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
  auto* impl = impl_of(data);
  if (!offers_files(impl, widget, context)) return FALSE;
  // Noted before the request, so that the arriving paths count as a drop and not as an enter.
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
  // Without data the paths stay empty but still go to the tracker, which settles the request and
  // lets a drop finish.
  if (bytes && length > 0) {
    paths = uri_list_paths(std::string_view(reinterpret_cast<const char*>(bytes), length));
  }
  // Read first, since data() clears the flag.
  const bool dropping = impl->drag.drop_pending();
  // Paths that were not asked for here go on to the view's other handlers.
  if (!impl->drag.data(std::move(paths))) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  // Paths for an enter arrive while the drag still goes on, so only a drop is finished.
  if (dropping) gtk_drag_finish(context, TRUE, FALSE, time);
}

}  // namespace

void connect_file_drops(Shell::Impl* impl) {
  static const GtkTargetEntry kFiles[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  // The reference is held until Shell's destructor releases it.
  impl->file_targets = gtk_target_list_new(kFiles, 1);
  g_signal_connect(impl->view, "drag-motion", G_CALLBACK(on_drag_motion), impl);
  g_signal_connect(impl->view, "drag-leave", G_CALLBACK(on_drag_leave), impl);
  g_signal_connect(impl->view, "drag-drop", G_CALLBACK(on_drag_drop), impl);
  g_signal_connect(impl->view, "drag-data-received", G_CALLBACK(on_drag_data_received), impl);
}

}  // namespace parlaneo::shell
