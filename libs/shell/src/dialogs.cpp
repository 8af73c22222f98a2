// Dialogs of the window: the page's alert, confirm and prompt, shown in
// dialogs of the window's own instead of WebKit's, and the native file-open
// dialog.
#include "shell_impl.h"

#include <vector>

namespace parlaneo::shell {

namespace {

// One open dialog of the page; the page waits until it is answered.
struct PageDialog {
  Shell::Impl* impl = nullptr;
  // A reference of its own, taken when the dialog opens and dropped once it is answered.
  WebKitScriptDialog* request = nullptr;
  GtkWidget* entry = nullptr;  // prompt only
};

// A dialog of the window, titled like it and modal to it, showing the text;
// the caller adds its buttons.
GtkWidget* window_dialog(Shell::Impl* impl, const char* text, GtkWidget** label = nullptr) {
  // The box is neither shown nor added to the list of page dialogs here; both are left to the
  // caller, which connects its response handler first.
  const ShellOptions& o = impl->options;
  GtkWidget* box = gtk_dialog_new();
  GtkWindow* window = GTK_WINDOW(box);
  gtk_window_set_title(window, o.window.title.c_str());
  gtk_window_set_transient_for(window, GTK_WINDOW(impl->window));
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_destroy_with_parent(window, TRUE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(box));
  gtk_box_set_spacing(GTK_BOX(content), 12);
  gtk_container_set_border_width(GTK_CONTAINER(content), 16);
  // At least 360 pixels wide, with the height left to the content; a long message wraps at about
  // 60 characters instead of widening the box.
  gtk_widget_set_size_request(content, 360, -1);
  GtkWidget* message = gtk_label_new(text);
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(message), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(message), 60);
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  gtk_box_pack_start(GTK_BOX(content), message, FALSE, FALSE, 0);
  if (label) *label = message;
  return box;
}

// Makes accept the default response, which is what lets Enter in a prompt's field answer the
// dialog. The button is returned so that the caller can give it the focus.
GtkWidget* add_accept_button(Shell::Impl* impl, GtkWidget* box) {
  GtkWidget* accept = gtk_dialog_add_button(
      GTK_DIALOG(box), impl->options.dialog_accept_label.c_str(), GTK_RESPONSE_OK);
  gtk_style_context_add_class(gtk_widget_get_style_context(accept), "suggested-action");
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  return accept;
}

// The one place where a page dialog is answered and its PageDialog freed, whether by a button, by
// closing the box or by close_page_dialogs. Any response other than OK counts as a refusal, so
// Escape on a confirm answers false.
void on_page_dialog_response(GtkDialog* box, gint response, gpointer data) {
  auto* open = static_cast<PageDialog*>(data);
  auto& shown = open->impl->page_dialogs;
  // Taken off the list before the box is destroyed, so that close_page_dialogs cannot find a dead
  // widget there.
  std::erase(shown, GTK_WIDGET(box));
  const bool accepted = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(open->request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(open->request, accepted);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Left unset, the prompt answers null.
      if (accepted) {
        webkit_script_dialog_prompt_set_text(open->request,
                                             gtk_entry_get_text(GTK_ENTRY(open->entry)));
      }
      break;
    default:
      break;
  }
  // The answer must be set before this call, which lets the waiting script go on. The entry's text
  // was read above because the entry goes with the box, destroyed last.
  webkit_script_dialog_close(open->request);
  webkit_script_dialog_unref(open->request);
  delete open;
  gtk_widget_destroy(GTK_WIDGET(box));
}

// Only opens the dialog and returns; the answer comes later through on_page_dialog_response. TRUE
// tells WebKit that the request is taken, so it shows no dialog of its own.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* request, gpointer data) {
  auto* impl = impl_of(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM &&
      type != WEBKIT_SCRIPT_DIALOG_PROMPT) {
    return FALSE;  // leaving the page is WebKit's own question
  }
  const ShellOptions& o = impl->options;
  GtkWidget* box = window_dialog(impl, webkit_script_dialog_get_message(request));
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(box));

  // The added reference keeps the request valid after this handler returns and tells WebKit that
  // the answer will follow, so the page stays waiting until the request is closed.
  auto* open = new PageDialog{impl, webkit_script_dialog_ref(request), nullptr};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    open->entry = gtk_entry_new();
    const char* preset = webkit_script_dialog_prompt_get_default_text(request);
    gtk_entry_set_text(GTK_ENTRY(open->entry), preset ? preset : "");
    // Enter in the field accepts, like the accept button.
    gtk_entry_set_activates_default(GTK_ENTRY(open->entry), TRUE);
    gtk_box_pack_start(GTK_BOX(content), open->entry, FALSE, FALSE, 0);
  }
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) {
    // An alert has nothing to refuse and gets the accept button alone.
    gtk_dialog_add_button(GTK_DIALOG(box), o.dialog_cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  }
  GtkWidget* accept = add_accept_button(impl, box);
  g_signal_connect(box, "response", G_CALLBACK(on_page_dialog_response), open);
  impl->page_dialogs.push_back(box);
  gtk_widget_show_all(box);
  // A prompt starts in its field, ready for typing; the others start on the accept button.
  gtk_widget_grab_focus(open->entry ? open->entry : accept);
  return TRUE;
}

}  // namespace

void connect_page_dialogs(Shell::Impl* impl) {
  g_signal_connect(impl->view, "script-dialog", G_CALLBACK(on_script_dialog), impl);
}

void close_page_dialogs(Shell::Impl* impl) {
  // Works on a copy, because each response runs on_page_dialog_response at once, and that erases
  // the box from page_dialogs. Looping over the list itself would use invalid iterators. On return
  // each confirm has been answered false and each prompt null.
  const std::vector<GtkWidget*> shown = impl->page_dialogs;
  for (GtkWidget* box : shown) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
}

// There is no page request behind this dialog, so it is not put in page_dialogs and
// close_page_dialogs leaves it open.
void show_page_lost_dialog(Shell::Impl* impl) {
  GtkWidget* label = nullptr;
  GtkWidget* box = window_dialog(impl, impl->options.page_lost_text.c_str(), &label);
  // The text names where the log is: it can be selected and copied.
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  GtkWidget* accept = add_accept_button(impl, box);
  // Whatever the response, the main window is destroyed, and this box goes with it as a dialog
  // destroyed with its parent.
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog*, gint, gpointer data) {
                     auto* self = impl_of(data);
                     if (self->window) gtk_widget_destroy(self->window);
                   }),
                   impl);
  gtk_widget_show_all(box);
  // A selectable label can take the keyboard focus too, so the button is given it explicitly.
  gtk_widget_grab_focus(accept);
}

void Shell::open_file_dialog(FileDialogOptions options,
                             std::function<void(std::optional<std::vector<std::string>>)> done) {
  // The null labels leave the button texts to the toolkit. The reference returned here is held
  // until the response handler drops it.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.c_str(), impl_->window ? GTK_WINDOW(impl_->window) : nullptr,
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Moved to the heap because this function returns before the person has chosen; the response
  // handler calls it once and deletes it.
  auto* callback =
      new std::function<void(std::optional<std::vector<std::string>>)>(std::move(done));
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                     auto* finish = static_cast<
                         std::function<void(std::optional<std::vector<std::string>>)>*>(data);
                     // Stays empty unless the dialog was accepted, so the caller can tell a cancel
                     // (no value) from a choice: two files picked give a vector of two paths.
                     std::optional<std::vector<std::string>> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       chosen.emplace();
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                       for (GSList* it = names; it; it = it->next) {
                         chosen->emplace_back(static_cast<char*>(it->data));
                       }
                       // The list and its strings belong to the caller; the paths were copied into
                       // the vector above, so both can be freed.
                       g_slist_free_full(names, g_free);
                     }
                     (*finish)(std::move(chosen));
                     delete finish;
                     g_object_unref(native);
                   }),
                   callback);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace parlaneo::shell
