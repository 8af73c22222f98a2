// The end of the page's web process. WebKit runs the page in a process of its
// own; when that process ends on its own (a crash, its memory limit) the
// window keeps the page's last picture and nothing in it answers. What
// belonged to the gone page is dropped and the page is loaded again from the
// reload address, unless its process ended too often in a short time
// (restart_policy.h): then the window says so in its own error dialog.
#include "shell_impl.h"

namespace parlaneo::shell {

namespace {

PageProcessEnd reason_of(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return PageProcessEnd::crashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return PageProcessEnd::memory_limit;
    default:
      return PageProcessEnd::ended;
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* impl = impl_of(data);
  impl->page_gone();
  const PageProcessEnded ended{reason_of(reason), impl->restart_policy.reload_after_end()};
  if (impl->process_end_handler) impl->process_end_handler(ended);
  if (ended.reloading) {
    const std::string& url =
        impl->options.reload_url.empty() ? impl->options.window.url : impl->options.reload_url;
    webkit_web_view_load_uri(view, impl->page_address(url).c_str());
  } else {
    show_page_lost_dialog(impl);
  }
}

}  // namespace

void Shell::Impl::page_gone() {
  ++page_generation;
  if (events_flush_source) {
    g_source_remove(events_flush_source);
    events_flush_source = 0;
  }
  if (!page_events.empty()) page_events.take_batch();
  drop_waiting_replies();
  close_page_dialogs(this);
}

void connect_page_process(Shell::Impl* impl) {
  g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   impl);
}

}  // namespace parlaneo::shell
