/*
 * Turns a method, a path and an optional body into one HTTP request, and the answer into a typed
 * value or an ApiError. The senders all end in send_request and differ in where the token comes
 * from: public calls send none, send_json_request and send_bytes_request get it from the caller,
 * authed_request takes it from the shared session. Typed calls hand the unread answer to
 * read_answer, which tests the status before decoding. refresh_tokens goes through the public
 * path, so a refused refresh token cannot start another refresh, and it replaces the shared
 * session only while holding its lock.
 */
#include "cloud/api.h"

#include <utility>

#include "core/session_store.h"
#include "core/strict_json.h"

namespace parlaneo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Redirect statuses such as 304 lie outside the range, so read_answer treats them as error
// answers.
bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Builds and sends one request; the answer comes back with its body unread.
// A body view is sent from where it lies and must outlive the call.
awaitable<ApiResult<net::StreamedResponse>> send_request(
    std::shared_ptr<net::HttpClient> http, std::string url, Method method,
    std::optional<std::string> bearer, std::optional<std::string> content_type,
    std::optional<std::string> body, net::Headers extra_headers,
    std::optional<std::span<const char>> body_view = std::nullopt) {
  // Without a client nothing is sent, and the caller gets an ordinary network error that carries
  // the URL.
  if (!http) co_return std::unexpected(network_error({net::ErrorKind::builder, url, {}}));
  net::Request request;
  request.method = method;
  request.url = std::move(url);
  request.headers = std::move(extra_headers);
  // An absent token leaves the header out altogether; the public requests are sent this way.
  if (bearer) request.headers.add("Authorization", "Bearer " + *bearer);
  if (content_type) request.headers.add("Content-Type", *content_type);
  request.body = std::move(body);
  // At most one of the two bodies is set: send_json leaves the view empty, and send_bytes_request
  // leaves the owned body empty.
  request.body_view = body_view;
  auto response = co_await http->request_stream(std::move(request));
  // The HTTP status is not looked at here, so a 401 or 500 is handed on as an answer and judged by
  // the caller.
  if (!response) co_return std::unexpected(network_error(response.error()));
  co_return std::move(*response);
}

// Reads the body by reference and leaves it unchanged, so authed_request can send the same value
// twice. The caller keeps it alive until the call has returned.
awaitable<ApiResult<net::StreamedResponse>> send_json(std::shared_ptr<net::HttpClient> http,
                                                      std::string url, Method method,
                                                      std::optional<std::string> bearer,
                                                      const std::optional<json>& body,
                                                      net::Headers extra_headers) {
  std::optional<std::string> content_type;
  std::optional<std::string> text;
  // No body means no Content-Type either. An optional that holds JSON null still counts as a body
  // and takes this branch.
  if (body) {
    content_type = "application/json";
    text = utf8_json_text(*body);
  }
  co_return co_await send_request(std::move(http), std::move(url), method, std::move(bearer),
                                  std::move(content_type), std::move(text),
                                  std::move(extra_headers));
}

// Reads a 2xx answer whole and decodes it; any other answer is an error answer.
template <class T, class Decode>
awaitable<ApiResult<T>> read_answer(net::StreamedResponse response, Decode decode) {
  // The test comes first because an error body is read by another method and may hold a message
  // for the user. An empty 2xx body gets no special treatment; it goes to the decoder like other
  // text.
  if (!is_success(response.status())) {
    co_return std::unexpected(co_await error_from_response(std::move(response)));
  }
  auto text = co_await response.read_all();
  if (!text) co_return std::unexpected(network_error(text.error()));
  std::optional<T> value = decode(*text);
  // The decoder's reason is lost here: an empty optional becomes the general decode error with
  // status 0, although the server answered 2xx.
  if (!value) co_return std::unexpected(network_error(net::TransportError::decode()));
  co_return std::move(*value);
}

// Only a discarded value counts as a failure, so an answer consisting of JSON null is a success
// holding null.
std::optional<json> decode_json(const std::string& text) {
  json value = parse_outside_json(text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Fits the parser's result to the optional that read_answer expects; why a pair was refused is not
// passed on.
std::optional<TokenPair> decode_token_pair(const std::string& text) {
  auto pair = parse_token_pair(text);
  if (!pair) return std::nullopt;
  return std::move(*pair);
}

// Base and path are joined as they are, so one of them has to bring the slash between them, as the
// refresh path does with its leading one.
template <class T, class Decode>
awaitable<ApiResult<T>> public_request(std::shared_ptr<net::HttpClient> http, std::string base_url,
                                       Method method, std::string path, std::optional<json> body,
                                       Decode decode) {
  net::Headers no_headers;
  auto response = co_await send_json(std::move(http), base_url + path, method, std::nullopt, body,
                                     std::move(no_headers));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return co_await read_answer<T>(std::move(*response), decode);
}

// The decoder sees the answer that authed_request settled on: after a 401 and a successful refresh
// that is the second answer. A second 401 reaches read_answer and becomes an error with status
// 401.
template <class T, class Decode>
awaitable<ApiResult<T>> api_request(AppStatePtr st, Method method, std::string path,
                                    std::optional<json> body, Decode decode) {
  auto response = co_await authed_request(std::move(st), method, std::move(path), std::move(body));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return co_await read_answer<T>(std::move(*response), decode);
}

}  // namespace

ApiError network_error(const net::TransportError& error) {
  return ApiError{"网络错误：" + net::describe(error), 0};
}

// A missing host handle and a failed lookup give the same empty result, so callers have one case
// to test.
std::optional<fs::path> resolve_app_data_dir(const AppHandle& app) {
  if (!app) return std::nullopt;
  auto dir = app->app_data_dir();
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

// Works on bytes, not characters: "a/b" becomes "a%2Fb", and a two-byte UTF-8 letter such as C3 A9
// becomes "%C3%A9". Because the slash is encoded too, a value cannot split a path segment, and a
// whole path must not be passed through here.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative and the
  // shift below would index outside kHex.
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high half comes first: a space is 0x20, so the digits are kHex[2] and kHex[0], giving
      // "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

awaitable<ApiResult<net::StreamedResponse>> send_json_request(std::shared_ptr<net::HttpClient> http,
                                                              std::string base_url, Method method,
                                                              std::string path,
                                                              std::string access_token,
                                                              std::optional<json> body) {
  net::Headers no_headers;
  // The token is used as given and a 401 is not retried; a caller that wants the refresh uses
  // authed_request.
  co_return co_await send_json(std::move(http), base_url + path, method, std::move(access_token),
                               body, std::move(no_headers));
}

awaitable<ApiResult<net::StreamedResponse>> send_bytes_request(AppStatePtr st, Method method,
                                                               std::string path,
                                                               std::string access_token,
                                                               std::span<const char> body) {
  // The state is dereferenced without a test, so it must not be null.
  std::string url = st->server_url_snapshot() + path;
  net::Headers no_headers;
  co_return co_await send_request(st->http, std::move(url), method, std::move(access_token),
                                  std::string("application/octet-stream"), std::nullopt,
                                  std::move(no_headers), body);
}

awaitable<ApiResult<TokenPair>> public_request_token_pair(std::shared_ptr<net::HttpClient> http,
                                                          std::string base_url, Method method,
                                                          std::string path,
                                                          std::optional<json> body) {
  // The template is private to this file, so each answer type needs a plain function like this one
  // to be callable from outside.
  co_return co_await public_request<TokenPair>(std::move(http), std::move(base_url), method,
                                               std::move(path), std::move(body), decode_token_pair);
}

awaitable<ApiResult<json>> public_request_json(std::shared_ptr<net::HttpClient> http,
                                               std::string base_url, Method method,
                                               std::string path, std::optional<json> body) {
  co_return co_await public_request<json>(std::move(http), std::move(base_url), method,
                                          std::move(path), std::move(body), decode_json);
}

awaitable<ApiError> error_from_response(net::StreamedResponse response) {
  const auto status = static_cast<std::uint16_t>(response.status());
  auto text = co_await response.read_error_body();
  if (text) {
    // Text that does not parse gives a discarded value, which is not an object, so it ends at the
    // fixed message below, as do a failed read and an "error" member that is not a string.
    json value = parse_outside_json(*text);
    if (value.is_object()) {
      auto it = value.find("error");
      if (it != value.end() && it->is_string()) co_return ApiError{it->get<std::string>(), status};
    }
  }
  co_return ApiError{"请求失败", status};
}

awaitable<ApiResult<net::StreamedResponse>> authed_request(AppStatePtr st, Method method,
                                                           std::string path,
                                                           std::optional<json> body) {
  net::Headers none;
  co_return co_await authed_request(std::move(st), method, std::move(path), std::move(body),
                                    std::move(none));
}

awaitable<ApiResult<net::StreamedResponse>> authed_request(AppStatePtr st, Method method,
                                                           std::string path,
                                                           std::optional<json> body,
                                                           net::Headers extra_headers) {
  // Read once, so that both attempts go to the same server even if the setting changes while the
  // first is under way.
  const std::string base = st->server_url_snapshot();
  auto session = co_await st->get_session_snapshot();
  // Nothing is sent without a session, yet the status is the same 401 a server refusal would give.
  if (!session) co_return std::unexpected(ApiError{"未登录", 401});
  // The headers are copied and the body is only read, because both are needed again if the request
  // has to be repeated.
  auto first = co_await send_json(st->http, base + path, method, session->access_token, body,
                                  extra_headers);
  // Everything but a 401 leaves here, network errors included. The block below destroys the
  // refused answer before the refresh starts, instead of keeping it until this call ends.
  if (!first || first->status() != 401) co_return first;
  { net::StreamedResponse dropped = std::move(*first); }
  auto renewed = co_await refresh_tokens(st);
  if (!renewed) co_return std::unexpected(ApiError{"登录已过期，请重新登录", 401});
  // The second answer is returned whatever its status, so a server that keeps answering 401 causes
  // one repetition and no loop.
  co_return co_await send_json(st->http, base + path, method, renewed->access_token, body,
                               std::move(extra_headers));
}

awaitable<std::optional<Session>> refresh_tokens(AppStatePtr st) {
  // The lock is held across the network call, and the refresh token is read only after it is
  // obtained. If two requests meet a 401 together, the second waits and then uses the token the
  // first one stored, or finds no session if the first refresh failed.
  auto guard = co_await st->lock_session();
  if (!*guard) co_return std::nullopt;
  const std::string refresh_token = (*guard)->refresh_token;
  const std::string base = st->server_url_snapshot();
  json body = {{"refresh_token", refresh_token}};
  auto answer = co_await public_request_token_pair(
      st->http, base, Method::post, std::string("/api/v1/auth/refresh"), std::move(body));
  // The cause is not distinguished: a refresh that got no answer ends the session just like a
  // refused token. Memory is cleared before the store and the event, all under the lock.
  if (!answer) {
    *guard = std::nullopt;
    // The credential-store entry goes even when the folder is not known.
    clear_session(resolve_app_data_dir(st->app));
    (void)emit_event(st->app, "auth-expired", "null");
    co_return std::nullopt;
  }
  // This reference points into the guarded session, so the new one must be complete before it is
  // assigned there. An answer without ca_pub or device_cert keeps the values of the replaced
  // session.
  const Session& replaced = **guard;
  Session renewed{answer->access_token, answer->refresh_token, answer->user,
                  answer->ca_pub ? answer->ca_pub : replaced.ca_pub,
                  answer->device_cert ? answer->device_cert : replaced.device_cert};
  *guard = renewed;
  // A session the user chose not to remember stays out of the store.
  if (st->session_remembered()) {
    // A failed save is ignored: the renewed session is already in memory and this run goes on with
    // it.
    if (auto folder = resolve_app_data_dir(st->app)) (void)save_session(*folder, renewed);
  }
  // The caller gets its own copy, so authed_request can use the new token without asking for the
  // session again.
  co_return renewed;
}

// ---- Typed requests ---------------------------------------------------------

awaitable<std::expected<UploadStatusC, net::TransportError>> decode_upload_status(
    net::StreamedResponse response) {
  // The status is not tested here. An error answer such as {"error":"x"} fails for want of file_id
  // and comes out as a decode error, so a caller that wants the server's message must test the
  // status first.
  auto text = co_await response.read_all();
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto status = parse_upload_status(*text);
  if (!status) co_return std::unexpected(net::TransportError::decode());
  co_return std::move(*status);
}

awaitable<ApiResult<json>> api_request_json(AppStatePtr st, Method method, std::string path,
                                            std::optional<json> body) {
  co_return co_await api_request<json>(std::move(st), method, std::move(path), std::move(body),
                                       decode_json);
}

awaitable<ApiResult<UploadStatusC>> api_request_upload_status(AppStatePtr st, Method method,
                                                              std::string path,
                                                              std::optional<json> body) {
  co_return co_await api_request<UploadStatusC>(
      std::move(st), method, std::move(path), std::move(body),
      [](const std::string& text) -> std::optional<UploadStatusC> {
        // The parser's text is dropped, and the user sees the general decode error from
        // read_answer.
        auto status = parse_upload_status(text);
        if (!status) return std::nullopt;
        return std::move(*status);
      });
}

awaitable<ApiResult<std::vector<DeviceInfoC>>> api_request_device_list(AppStatePtr st,
                                                                       Method method,
                                                                       std::string path,
                                                                       std::optional<json> body) {
  co_return co_await api_request<std::vector<DeviceInfoC>>(
      std::move(st), method, std::move(path), std::move(body),
      [](const std::string& text) -> std::optional<std::vector<DeviceInfoC>> {
        // One faulty device makes the whole list fail, so a caller does not get a shortened list.
        auto devices = parse_device_list(text);
        if (!devices) return std::nullopt;
        return std::move(*devices);
      });
}

}  // namespace parlaneo::desktop
