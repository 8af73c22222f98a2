// How a large command answer can travel from the native side of a WebKitGTK
// window to the page, each way timed inside the page from its postMessage to
// the parsed value in its hands, and on the main thread for the time the
// native side spends handing it over (time the window cannot answer input).
//
// The answer is a folder listing of N files in the shape the cloud commands
// return, wrapped in the {ok, value} envelope. Ways compared:
//   object  - the reply to the script message is a JS value made from the
//             JSON text on the native side (jsc_value_new_from_json)
//   string  - the reply is the JSON text as a JS string (jsc_value_new_string),
//             parsed by the page
//   bytes   - the same, the string made from a GBytes
//             (jsc_value_new_string_from_bytes)
//   call    - the reply is null; the text goes to the page as the string
//             argument of webkit_web_view_call_async_javascript_function,
//             which hands it to the waiting call; the page parses it
//   source  - the same through webkit_web_view_evaluate_javascript with the
//             JSON text written into the script as a literal
//   fetch   - the reply is a short string naming the answer; the page fetches
//             it from the page's own URI scheme (the body handed over as a
//             GBytes) and parses it with Response.json()
//   parse   - no transfer at all: JSON.parse of the same text already in the
//             page (the floor of every way that hands over text)
//
// Usage (needs an X display): [WAYS=way,way] bench_webview_answer [RUNS] [N ...]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::string listing(int n) {
  std::string out = "{\"ok\":true,\"value\":{\"breadcrumbs\":[{\"id\":"
                    "\"3f0b8a52-1c55-4d47-9a51-0c6cbbd0f1a2\",\"name\":\"照片\"}],"
                    "\"folders\":[],\"files\":[";
  char entry[512];
  for (int i = 0; i < n; ++i) {
    std::snprintf(entry, sizeof entry,
                  "%s{\"id\":\"%08x-1c55-4d47-9a51-0c6cbbd0f1a2\",\"name\":\"文件-%06d.jpg\","
                  "\"folder_id\":\"3f0b8a52-1c55-4d47-9a51-0c6cbbd0f1a2\",\"size_bytes\":%d,"
                  "\"sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
                  "\"created_at\":\"2024-12-16T10:%02d:%02d.123456Z\"}",
                  i ? "," : "", i, i, 1000 + i * 37, (i / 60) % 60, i % 60);
    out += entry;
  }
  out += "]}}";
  if (const char* a = std::getenv("ASCII"); a && *a == '1') {
    // Every non-ASCII character as a \u escape: the text stays 8-bit in JS.
    std::string ascii;
    for (std::size_t i = 0; i < out.size(); ++i) {
      unsigned char c = out[i];
      if (c < 0x80) { ascii += char(c); continue; }
      unsigned cp = (c & 0x0F) << 12 | (out[i + 1] & 0x3F) << 6 | (out[i + 2] & 0x3F);
      i += 2;
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", cp);
      ascii += esc;
    }
    out = ascii;
  }
  return out;
}

struct Bench {
  WebKitWebView* view = nullptr;
  std::map<int, std::string> answers;
  std::string page;
  // Main-thread time per way, in microseconds, one entry per call.
  std::map<std::string, std::vector<double>> native_us;
  int status = 0;
};

const std::string& answer_for(Bench* b, int n) {
  auto it = b->answers.find(n);
  if (it == b->answers.end()) it = b->answers.emplace(n, listing(n)).first;
  return it->second;
}

// Serves the page and the answers of the "fetch" way.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* b = static_cast<Bench*>(data);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  GBytes* bytes;
  const char* type = "application/json";
  const auto start = std::chrono::steady_clock::now();
  if (path.rfind("/answer/", 0) == 0) {
    const std::string& text = answer_for(b, std::atoi(path.c_str() + 8));
    bytes = g_bytes_new_static(text.data(), text.size());
    const gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    webkit_uri_scheme_request_finish(request, stream, size, type);
    g_object_unref(stream);
    b->native_us["fetch"].back() +=
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count();
    return;
  } else {
    bytes = g_bytes_new(b->page.data(), b->page.size());
    type = "text/html";
  }
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream, size, type);
  g_object_unref(stream);
}

void ignore_result(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    std::fprintf(stderr, "script failed: %s\n", error->message);
    g_error_free(error);
  }
}

void ignore_eval(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    std::fprintf(stderr, "script failed: %s\n", error->message);
    g_error_free(error);
  }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* b = static_cast<Bench*>(data);
  JSCValue* way_value = jsc_value_object_get_property(message, "way");
  JSCValue* n_value = jsc_value_object_get_property(message, "n");
  JSCValue* id_value = jsc_value_object_get_property(message, "id");
  gchar* way_text = jsc_value_to_string(way_value);
  const std::string way = way_text;
  g_free(way_text);
  const int n = jsc_value_to_int32(n_value);
  const int id = jsc_value_to_int32(id_value);
  g_object_unref(way_value);
  g_object_unref(n_value);
  g_object_unref(id_value);

  if (way == "done") {
    JSCValue* report = jsc_value_object_get_property(message, "report");
    gchar* text = jsc_value_to_string(report);
    std::printf("%s", text);
    g_free(text);
    g_object_unref(report);
    for (const auto& [name, values] : b->native_us) {
      std::vector<double> sorted = values;
      std::sort(sorted.begin(), sorted.end());
      std::printf("main thread, %-6s median %8.1f ms (max %8.1f) over %zu calls of every size\n",
                  name.c_str(), sorted[sorted.size() / 2] / 1000, sorted.back() / 1000,
                  sorted.size());
    }
    JSCContext* ctx = jsc_value_get_context(message);
    JSCValue* null_value = jsc_value_new_null(ctx);
    webkit_script_message_reply_return_value(reply, null_value);
    g_object_unref(null_value);
    gtk_main_quit();
    return TRUE;
  }
  if (way == "warm") {
    answer_for(b, n);
    JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, null_value);
    g_object_unref(null_value);
    return TRUE;
  }

  const std::string& text = answer_for(b, n);
  JSCContext* ctx = jsc_value_get_context(message);
  const auto start = std::chrono::steady_clock::now();
  if (way == "object") {
    JSCValue* value = jsc_value_new_from_json(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else if (way == "string") {
    JSCValue* value = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else if (way == "bytes") {
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(ctx, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else if (way == "call") {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "id", g_variant_new_int32(id));
    g_variant_builder_add(&builder, "{sv}", "text", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(
        b->view, "window.__answer(id, JSON.parse(text));", -1, g_variant_builder_end(&builder),
        nullptr, nullptr, nullptr, ignore_result, nullptr);
    JSCValue* null_value = jsc_value_new_null(ctx);
    webkit_script_message_reply_return_value(reply, null_value);
    g_object_unref(null_value);
  } else if (way == "fetch") {
    JSCValue* value = jsc_value_new_string(ctx, ("/answer/" + std::to_string(n)).c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else if (way == "source") {
    const std::string script = "window.__answer(" + std::to_string(id) + ", " + text + ");";
    webkit_web_view_evaluate_javascript(b->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, ignore_eval, nullptr);
    JSCValue* null_value = jsc_value_new_null(ctx);
    webkit_script_message_reply_return_value(reply, null_value);
    g_object_unref(null_value);
  } else {
    std::fprintf(stderr, "unknown way %s\n", way.c_str());
    b->status = 1;
    gtk_main_quit();
    return TRUE;
  }
  b->native_us[way].push_back(
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  return TRUE;
}

// The page: for each size and way, RUNS calls one after another, each timed
// from the postMessage to the parsed answer; prints medians through "done".
constexpr const char kPage[] = R"(<!doctype html><html><body style="background:#0f1115"><script>
const post = (m) => window.webkit.messageHandlers.bench.postMessage(m);
const waiting = new Map();
window.__answer = (id, value) => { const r = waiting.get(id); waiting.delete(id); r(value); };
let nextId = 1;
const texts = new Map();
async function call(way, n) {
  const id = nextId++;
  if (way === 'parse') return JSON.parse(texts.get(n));
  if (way === 'fetch') {
    const path = await post({way, n, id});
    return (await fetch(path)).json();
  }
  if (way === 'call' || way === 'source') {
    const answered = new Promise((resolve) => waiting.set(id, resolve));
    await post({way, n, id});
    return answered;
  }
  const reply = await post({way, n, id});
  return typeof reply === 'string' ? JSON.parse(reply) : reply;
}
async function main() {
  const runs = RUNS, sizes = SIZES, ways = WAYS;
  let report = '';
  for (const n of sizes) {
    await post({way: 'warm', n, id: 0});
    texts.set(n, await post({way: 'string', n, id: 0}));
    const bytes = new TextEncoder().encode(texts.get(n)).length;
    for (const way of ways) {
      const times = [];
      for (let r = 0; r < runs; r++) {
        const t0 = performance.now();
        const envelope = await call(way, n);
        const t1 = performance.now();
        if (!envelope || envelope.ok !== true || envelope.value.files.length !== n)
          throw new Error('wrong answer by ' + way);
        times.push(t1 - t0);
      }
      times.sort((a, b) => a - b);
      report += `${String(n).padStart(6)} files (${(bytes / 1e6).toFixed(1)} MB) ${way.padEnd(6)} ` +
                `median ${times[times.length >> 1].toFixed(1).padStart(8)} ms ` +
                `(min ${times[0].toFixed(1)}, max ${times[times.length - 1].toFixed(1)})\n`;
    }
  }
  post({way: 'done', n: 0, id: 0, report});
}
main().catch((e) => post({way: 'done', n: 0, id: 0, report: 'failed: ' + e + '\n'}));
</script></body></html>)";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string sizes = "[";
  for (int i = 2; i < argc; ++i) sizes += std::string(i > 2 ? "," : "") + argv[i];
  if (argc <= 2) sizes += "1000,10000,40000";
  sizes += "]";

  Bench bench;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", serve, &bench, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message),
                   &bench);
  bench.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bench.view));
  gtk_widget_show_all(window);

  bench.page = kPage;
  bench.page.replace(bench.page.find("RUNS"), 4, std::to_string(runs));
  bench.page.replace(bench.page.find("SIZES"), 5, sizes);
  const char* ways = std::getenv("WAYS");
  std::string way_list = "['parse','fetch','object','string','bytes','call','source']";
  if (ways && *ways) {
    way_list = "[";
    for (const char* w = ways; *w;) {
      const char* end = std::strchr(w, ',');
      const std::string one = end ? std::string(w, end) : std::string(w);
      way_list += (way_list.size() > 1 ? ",'" : "'") + one + "'";
      w = end ? end + 1 : w + one.size();
    }
    way_list += "]";
  }
  bench.page.replace(bench.page.find("WAYS"), 4, way_list);
  webkit_web_view_load_uri(bench.view, "bench://localhost/index.html");
  gtk_main();
  return bench.status;
}
