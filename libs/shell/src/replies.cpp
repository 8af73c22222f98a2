// Commands from the page and their answers. A command arrives as the JSON
// text of {cmd, args} with a reply WebKit holds for it; the answer, made on
// whichever thread the handler answers, goes back as the JSON text of its
// envelope. That text becomes a script value in a context WebKit handed over
// recently, since a context it has replaced must never be written to.
#include "shell_impl.h"

#include "ascii_json.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "parlaneo/common/escaped_json.h"

namespace parlaneo::shell {

struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  unsigned page = 0;  // the page generation the call came from
  std::atomic<bool> answered{false};

  ~PendingReply() {
    if (reply) webkit_script_message_reply_unref(reply);
  }
};

namespace {

using nlohmann::json;

// A call of a page that is gone is answered with this error text, which
// needs no script context; WebKit delivers it nowhere.
constexpr const char kPageGone[] = "the page is gone";

std::string json_string(std::string_view text) {
  return common::escaped_json_text(json(std::string(text)));
}

// The answer's envelope as the page reads it: {"ok":true,"value":V} or
// {"ok":false,"error":TEXT}, in ASCII (see ascii_json.h).
std::string envelope_text(const std::expected<std::string, std::string>& result) {
  std::string out;
  if (result) {
    out.reserve(result->size() + 32);
    out += "{\"ok\":true,\"value\":";
    append_ascii_json(*result, out);
  } else {
    out += "{\"ok\":false,\"error\":";
    append_ascii_json(json_string(result.error()), out);
  }
  out += '}';
  return out;
}

gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = impl_of(data);
  // The last copy of an answer may be dropped on any thread; WebKit's objects
  // are released on the main thread all the same.
  std::shared_ptr<PendingReply> pending(new PendingReply, [](PendingReply* p) {
    post_to_main([p] { delete p; });
  });
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->page = impl->page_generation;

  impl->saw_script_value(message);

  auto answer_now = [pending, impl](std::string envelope) {
    if (pending->answered.exchange(true)) return;
    impl->send_reply(pending, std::move(envelope));
  };

  Call call;
  call.window_label = impl->options.window.label;
  call.webview_label = impl->options.window.label;
  const char* page_uri = webkit_web_view_get_uri(impl->view);
  call.page_uri = page_uri ? page_uri : "";

  json parsed;
  if (jsc_value_is_string(message)) {
    gchar* text = jsc_value_to_string(message);
    // A page message nested deeper than any command needs is refused before
    // it is read: copying or writing such a value would recurse as deep. A
    // path that is not UTF-8 comes in lone escapes of its bytes, which the
    // page's JSON.stringify writes for it; they are read into the bytes.
    parsed = common::parse_escaped_json(text ? text : "");
    g_free(text);
  }
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    answer_now(envelope_text(std::unexpected("malformed command message")));
    return TRUE;
  }
  call.cmd = parsed["cmd"].get<std::string>();
  const json args = parsed.contains("args") && !parsed["args"].is_null() ? parsed["args"]
                                                                          : json::object();
  call.args_json = common::escaped_json_text(args);

  if (!impl->call_handler) {
    answer_now(envelope_text(std::unexpected("Command " + call.cmd + " not found")));
    return TRUE;
  }
  // The answer may come from any thread; its text is made there, and it is
  // handed to the main thread before it touches WebKit.
  Reply respond = [answer_now, impl](std::expected<std::string, std::string> result) {
    post_to_main([answer_now, impl, envelope = envelope_text(result)]() mutable {
      impl->flush_events();
      answer_now(std::move(envelope));
    });
  };
  impl->call_handler(std::move(call), std::move(respond));
  return TRUE;
}

// The envelope goes to the page as its JSON text, which the page parses: a
// string crosses to the page's process far cheaper than a value built here,
// which would be copied over object by object.
void return_envelope(JSCContext* context, WebKitScriptMessageReply* reply, std::string envelope) {
  auto* text = new std::string(std::move(envelope));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

void connect_page_calls(Shell::Impl* impl, WebKitUserContentManager* content) {
  const std::string& handler = impl->options.message_handler;
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message_with_reply), impl);
}

void Shell::Impl::saw_script_value(JSCValue* value) {
  JSCContext* context = jsc_value_get_context(value);
  if (context != script_context) {
    g_object_ref(context);
    if (script_context) g_object_unref(script_context);
    script_context = context;
  }
  script_context_seen = g_get_monotonic_time();
}

JSCContext* Shell::Impl::recent_script_context() const {
  if (!script_context) return nullptr;
  const gint64 trusted_us = options.tuning.script_context_trust.count();
  if (g_get_monotonic_time() - script_context_seen > trusted_us) return nullptr;
  return script_context;
}

void Shell::Impl::send_reply(std::shared_ptr<PendingReply> pending, std::string envelope) {
  if (pending->page != page_generation) {
    webkit_script_message_reply_return_error_message(pending->reply, kPageGone);
    return;
  }
  if (replies_waiting.empty()) {
    if (JSCContext* context = recent_script_context()) {
      return_envelope(context, pending->reply, std::move(envelope));
      return;
    }
  }
  replies_waiting.emplace_back(std::move(pending), std::move(envelope));
  if (script_context_asked) return;
  if (!view) return send_waiting_replies();
  // The page was quiet for a while: a script call without effect brings
  // WebKit's current context with its result.
  script_context_asked = true;
  webkit_web_view_call_async_javascript_function(
      view, "return null;", -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = impl_of(data);
        self->script_context_asked = false;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          self->saw_script_value(value);
          g_object_unref(value);
        }
        if (error) g_error_free(error);
        self->send_waiting_replies();
      },
      this);
}

void Shell::Impl::send_waiting_replies() {
  auto waiting = std::move(replies_waiting);
  replies_waiting.clear();
  JSCContext* context = recent_script_context();
  for (auto& [pending, envelope] : waiting) {
    if (pending->page != page_generation) {
      webkit_script_message_reply_return_error_message(pending->reply, kPageGone);
    } else if (context) {
      return_envelope(context, pending->reply, std::move(envelope));
    } else {
      // The page did not run the call (it is gone or going): nothing can
      // read a value any more; the text needs no script context.
      webkit_script_message_reply_return_error_message(pending->reply,
                                                       "the page did not answer");
    }
  }
}

void Shell::Impl::drop_waiting_replies() {
  auto waiting = std::move(replies_waiting);
  replies_waiting.clear();
  for (auto& [pending, envelope] : waiting) {
    webkit_script_message_reply_return_error_message(pending->reply, kPageGone);
  }
}

}  // namespace parlaneo::shell
