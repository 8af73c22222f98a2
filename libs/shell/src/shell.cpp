// The Shell object: its options and hooks, the main loop, and work posted to
// the main thread. The window's parts live in the files named in
// shell_impl.h.
#include "parlaneo/shell/shell.h"

#include <exception>
#include <memory>
#include <utility>

#include "end_signals.h"
#include "shell_impl.h"

namespace parlaneo::shell {

namespace {

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The first ending signal closes the window on the main loop, which lets run()
// return, and goes to the program's handler on the watch's thread. The shell
// lives until the process ends. Without the watch (no pipe or thread to
// spare) the signals keep their default action.
void watch_end_signals_for(Shell::Impl* impl) {
  try {
    watch_end_signals([impl](int signal) {
      impl->end_signal = signal;
      post_to_main([impl] {
        if (impl->window) gtk_widget_destroy(impl->window);
      });
      impl->end_signal_handler(signal);
    });
  } catch (const std::exception&) {
  }
}

}  // namespace

// Always queued on the default main context, also from the main thread.
void post_to_main(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)),
                        free_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Shell::~Shell() {
  if (impl_->file_targets) gtk_target_list_unref(impl_->file_targets);
}

void Shell::on_setup(std::function<std::expected<void, std::string>(Shell&)> hook) {
  impl_->setup = std::move(hook);
}

void Shell::on_call(std::function<void(Call, Reply)> handler) {
  impl_->call_handler = std::move(handler);
}

void Shell::on_drag(std::function<void(const DragEvent&)> handler) {
  impl_->drag_handler = std::move(handler);
}

void Shell::on_page_committed(std::function<void(std::string_view uri)> handler) {
  impl_->committed_handler = std::move(handler);
}

void Shell::on_page_process_ended(std::function<void(const PageProcessEnded&)> handler) {
  impl_->process_end_handler = std::move(handler);
}

void Shell::on_end_signal(std::function<void(int signal)> handler) {
  impl_->end_signal_handler = std::move(handler);
}

int Shell::end_signal() const { return impl_->end_signal.load(); }

const ShellOptions& Shell::options() const { return impl_->options; }

std::expected<void, std::string> Shell::run(int& argc, char**& argv) {
  if (!impl_->options.application_id.empty()) {
    g_set_prgname(impl_->options.application_id.c_str());
  }
  if (!gtk_init_check(&argc, &argv)) {
    return std::unexpected("cannot open a display for the window");
  }
  if (impl_->options.prefer_dark_theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  make_window(impl_.get());
  g_signal_connect(impl_->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     impl_of(data)->window = nullptr;
                     gtk_main_quit();
                   }),
                   impl_.get());
  if (impl_->end_signal_handler) watch_end_signals_for(impl_.get());

  // The page's processes start now and work while the setup hook runs; its
  // calls arrive through the main loop, which runs only after the hook.
  webkit_web_view_load_uri(impl_->view, impl_->page_address(impl_->options.window.url).c_str());
  if (impl_->options.window.visible) gtk_widget_show_all(impl_->window);

  if (impl_->setup) {
    if (auto ready = impl_->setup(*this); !ready) {
      gtk_widget_destroy(impl_->window);
      return ready;
    }
  }
  gtk_main();
  return {};
}

void Shell::post(std::function<void()> fn) { post_to_main(std::move(fn)); }

void Shell::present(const std::string& startup_id) {
  if (!impl_->window) return;
  GtkWindow* window = GTK_WINDOW(impl_->window);
  // Takes the action's time from the id (and ends its startup
  // notification); presenting then uses that time.
  if (!startup_id.empty()) gtk_window_set_startup_id(window, startup_id.c_str());
  gtk_window_present(window);
}

void Shell::quit() { gtk_main_quit(); }

}  // namespace parlaneo::shell
