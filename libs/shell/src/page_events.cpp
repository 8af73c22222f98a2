// Events to the page. The objects wait in a queue (page_event_queue.h) and
// reach the page together, at most once a frame, as one string argument of a
// script call that parses them and hands each to window.__tessaroEvent.
#include "shell_impl.h"

namespace parlaneo::shell {

void Shell::deliver_to_page(std::string object_json, const std::string& supersede_key) {
  if (!impl_->view) return;
  impl_->page_events.push(std::move(object_json), supersede_key);
  impl_->schedule_events_flush();
}

namespace {

gboolean run_events_flush(gpointer data) {
  auto* impl = impl_of(data);
  impl->events_flush_source = 0;
  impl->flush_events();
  return G_SOURCE_REMOVE;
}

}  // namespace

void Shell::Impl::schedule_events_flush() {
  if (events_flush_source) return;
  const gint64 wait =
      events_flushed_at + options.tuning.events_interval.count() - g_get_monotonic_time();
  if (wait <= 0) {
    // The first events after a quiet spell go at the end of this turn.
    events_flush_source = g_idle_add_full(G_PRIORITY_DEFAULT, run_events_flush, this, nullptr);
  } else {
    events_flush_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>((wait + 999) / 1000), run_events_flush, this,
        nullptr);
  }
}

void Shell::Impl::flush_events() {
  if (events_flush_source) {
    g_source_remove(events_flush_source);
    events_flush_source = 0;
  }
  if (page_events.empty()) return;
  events_flushed_at = g_get_monotonic_time();
  std::string batch = page_events.take_batch();
  if (!view) return;
  // The objects travel as one string argument and are parsed by the page; no
  // part of them ever becomes script source. A handler that throws does not
  // keep the events after it from their listeners.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "eventsJson", g_variant_new_string(batch.c_str()));
  static constexpr const char kBody[] =
      "const deliver = window.__tessaroEvent;"
      "if (typeof deliver === 'function')"
      "  for (const event of JSON.parse(eventsJson)) {"
      "    try { deliver(event); } catch (e) {}"
      "  }";
  webkit_web_view_call_async_javascript_function(
      view, kBody, -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          impl_of(data)->saw_script_value(value);
          g_object_unref(value);
        }
        if (error) g_error_free(error);
      },
      this);
}

}  // namespace parlaneo::shell
