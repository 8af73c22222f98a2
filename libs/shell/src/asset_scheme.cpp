// The page's files: every request of the asset scheme is answered from the
// options' lookup function, with the page's origin allowed to read it.
#include "shell_impl.h"

namespace parlaneo::shell {

namespace {

// Answers within the callback, so a slow lookup function holds up the thread that runs it. Without
// a lookup function each request gets status 500.
void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = impl_of(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse answer;
  if (impl->options.serve_asset) {
    answer = impl->options.serve_asset(uri ? uri : "");
  } else {
    answer = {500, "text/plain", "no assets"};
  }
  const gsize size = answer.body.size();
  // The bytes are copied, because WebKit may read the stream after this function has returned and
  // the answer is gone.
  GBytes* bytes = g_bytes_new(answer.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream keeps its own reference to the bytes, and the response below keeps one to the
  // stream, so the local ones are dropped at once.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", impl->origin().c_str());
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

// The context keeps the bare impl pointer for later requests and has no destroy function for it,
// so impl must outlive the requests. Registration has to come before the first load of a page
// under the scheme.
void register_asset_scheme(Shell::Impl* impl) {
  const char* scheme = impl->options.scheme.c_str();
  webkit_web_context_register_uri_scheme(impl->context, scheme, serve_scheme_request, impl,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  webkit_security_manager_register_uri_scheme_as_local(security, scheme);
}

}  // namespace parlaneo::shell
