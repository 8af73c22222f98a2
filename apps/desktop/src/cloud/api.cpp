#include "cloud/api.h"

#include <set>
#include <utility>

#include "core/session_store.h"
#include "core/strict_json.h"

namespace parlaneo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Parses one whole JSON text; a key that appears twice in one object, like any
// syntax fault or trailing text, makes it fail.
std::optional<json> parse_without_duplicates(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
          duplicate = true;
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  if (!json_nesting_within(text)) return std::nullopt;
  json value = json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

// Builds and sends one request; the answer comes back with its body unread.
awaitable<ApiResult<net::StreamedResponse>> send_request(std::shared_ptr<net::HttpClient> http,
                                                         std::string url, Method method,
                                                         std::optional<std::string> bearer,
                                                         std::optional<std::string> content_type,
                                                         std::optional<std::string> body,
                                                         net::Headers extra_headers) {
  if (!http) co_return std::unexpected(network_error({net::ErrorKind::builder, url, {}}));
  net::Request request;
  request.method = method;
  request.url = std::move(url);
  request.headers = std::move(extra_headers);
  if (bearer) request.headers.add("Authorization", "Bearer " + *bearer);
  if (content_type) request.headers.add("Content-Type", *content_type);
  request.body = std::move(body);
  auto response = co_await http->request_stream(std::move(request));
  if (!response) co_return std::unexpected(network_error(response.error()));
  co_return std::move(*response);
}

awaitable<ApiResult<net::StreamedResponse>> send_json(std::shared_ptr<net::HttpClient> http,
                                                      std::string url, Method method,
                                                      std::optional<std::string> bearer,
                                                      const std::optional<json>& body,
                                                      net::Headers extra_headers) {
  std::optional<std::string> content_type;
  std::optional<std::string> text;
  if (body) {
    content_type = "application/json";
    text = json_text(*body);
  }
  co_return co_await send_request(std::move(http), std::move(url), method, std::move(bearer),
                                  std::move(content_type), std::move(text),
                                  std::move(extra_headers));
}

// Reads a 2xx answer whole and decodes it; any other answer is an error answer.
template <class T, class Decode>
awaitable<ApiResult<T>> read_answer(net::StreamedResponse response, Decode decode) {
  if (!is_success(response.status())) {
    co_return std::unexpected(co_await error_from_response(std::move(response)));
  }
  auto text = co_await response.read_all();
  if (!text) co_return std::unexpected(network_error(text.error()));
  std::optional<T> value = decode(*text);
  if (!value) co_return std::unexpected(network_error(net::TransportError::decode()));
  co_return std::move(*value);
}

std::optional<json> decode_json(const std::string& text) {
  json value = parse_outside_json(text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<TokenPair> decode_token_pair(const std::string& text) {
  auto pair = parse_token_pair(text);
  if (!pair) return std::nullopt;
  return std::move(*pair);
}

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

template <class T, class Decode>
awaitable<ApiResult<T>> api_request(AppStatePtr st, Method method, std::string path,
                                    std::optional<json> body, Decode decode) {
  auto response = co_await authed_request(std::move(st), method, std::move(path), std::move(body));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return co_await read_answer<T>(std::move(*response), decode);
}

// ---- Device list ------------------------------------------------------------

std::optional<std::string> text_of(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<bool> bool_of(const json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::expected<DeviceInfoC, std::string> device_from_json(const json& v) {
  const json* fields[7] = {};
  static constexpr const char* kNames[7] = {"id",         "name",         "platform",  "online",
                                            "is_current", "last_seen_at", "created_at"};
  if (v.is_array()) {
    if (v.size() != 7) return std::unexpected("a device array needs 7 values");
    for (int i = 0; i < 7; ++i) fields[i] = &v[i];
  } else if (v.is_object()) {
    for (int i = 0; i < 7; ++i) {
      auto it = v.find(kNames[i]);
      if (it != v.end()) fields[i] = &*it;
    }
  } else {
    return std::unexpected("a device must be an object");
  }
  for (int i = 0; i < 7; ++i) {
    if (!fields[i] && i != 5) return std::unexpected(std::string("missing field ") + kNames[i]);
  }
  DeviceInfoC device;
  auto id_text = text_of(*fields[0]);
  auto name = text_of(*fields[1]);
  auto platform = text_of(*fields[2]);
  auto online = bool_of(*fields[3]);
  auto is_current = bool_of(*fields[4]);
  auto created_at = text_of(*fields[6]);
  if (!id_text || !name || !platform || !online || !is_current || !created_at) {
    return std::unexpected("a device member has the wrong type");
  }
  auto id = Uuid::parse(*id_text);
  if (!id) return std::unexpected(id.error());
  device.id = *id;
  device.name = std::move(*name);
  device.platform = std::move(*platform);
  device.online = *online;
  device.is_current = *is_current;
  if (fields[5] && !fields[5]->is_null()) {
    auto seen = text_of(*fields[5]);
    if (!seen) return std::unexpected("last_seen_at has the wrong type");
    device.last_seen_at = std::move(*seen);
  }
  device.created_at = std::move(*created_at);
  return device;
}

}  // namespace

ApiError network_error(const net::TransportError& error) {
  return ApiError{"网络错误：" + net::describe(error), 0};
}

std::optional<fs::path> resolve_app_data_dir(const AppHandle& app) {
  if (!app) return std::nullopt;
  auto dir = app->app_data_dir();
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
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
  co_return co_await send_json(std::move(http), base_url + path, method, std::move(access_token),
                               body, std::move(no_headers));
}

awaitable<ApiResult<net::StreamedResponse>> send_bytes_request(AppStatePtr st, Method method,
                                                               std::string path,
                                                               std::string access_token,
                                                               std::string body) {
  std::string url = st->server_url_snapshot() + path;
  net::Headers no_headers;
  co_return co_await send_request(st->http, std::move(url), method, std::move(access_token),
                                  std::string("application/octet-stream"), std::move(body),
                                  std::move(no_headers));
}

awaitable<ApiResult<TokenPair>> public_request_token_pair(std::shared_ptr<net::HttpClient> http,
                                                          std::string base_url, Method method,
                                                          std::string path,
                                                          std::optional<json> body) {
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
  const std::string base = st->server_url_snapshot();
  auto session = co_await st->get_session_snapshot();
  if (!session) co_return std::unexpected(ApiError{"未登录", 401});
  auto first = co_await send_json(st->http, base + path, method, session->access_token, body,
                                  extra_headers);
  if (!first || first->status() != 401) co_return first;
  { net::StreamedResponse dropped = std::move(*first); }
  auto renewed = co_await refresh_tokens(st);
  if (!renewed) co_return std::unexpected(ApiError{"登录已过期，请重新登录", 401});
  co_return co_await send_json(st->http, base + path, method, renewed->access_token, body,
                               std::move(extra_headers));
}

awaitable<std::optional<Session>> refresh_tokens(AppStatePtr st) {
  auto guard = co_await st->lock_session();
  if (!*guard) co_return std::nullopt;
  const std::string refresh_token = (*guard)->refresh_token;
  const std::string base = st->server_url_snapshot();
  json body = {{"refresh_token", refresh_token}};
  auto answer = co_await public_request_token_pair(
      st->http, base, Method::post, std::string("/api/v1/auth/refresh"), std::move(body));
  if (!answer) {
    *guard = std::nullopt;
    // The credential-store entry goes even when the folder is not known.
    clear_session(resolve_app_data_dir(st->app));
    (void)emit_event(st->app, "auth-expired", "null");
    co_return std::nullopt;
  }
  const Session& replaced = **guard;
  Session renewed{answer->access_token, answer->refresh_token, answer->user,
                  answer->ca_pub ? answer->ca_pub : replaced.ca_pub,
                  answer->device_cert ? answer->device_cert : replaced.device_cert};
  *guard = renewed;
  // A session the user chose not to remember stays out of the store.
  if (st->session_remembered()) {
    if (auto folder = resolve_app_data_dir(st->app)) (void)save_session(*folder, renewed);
  }
  co_return renewed;
}

// ---- Typed requests ---------------------------------------------------------

std::expected<std::vector<DeviceInfoC>, std::string> parse_device_list(std::string_view text) {
  auto value = parse_without_duplicates(text);
  if (!value) return std::unexpected("not one well-formed JSON value");
  if (!value->is_array()) return std::unexpected("the device list must be an array");
  std::vector<DeviceInfoC> devices;
  devices.reserve(value->size());
  for (const json& item : *value) {
    auto device = device_from_json(item);
    if (!device) return std::unexpected(std::move(device.error()));
    devices.push_back(std::move(*device));
  }
  return devices;
}

std::string write_device_list(const std::vector<DeviceInfoC>& devices) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json item;
    item["id"] = d.id.to_string();
    item["name"] = d.name;
    item["platform"] = d.platform;
    item["online"] = d.online;
    item["is_current"] = d.is_current;
    item["last_seen_at"] =
        d.last_seen_at ? nlohmann::ordered_json(*d.last_seen_at) : nlohmann::ordered_json(nullptr);
    item["created_at"] = d.created_at;
    out.push_back(std::move(item));
  }
  return json_text(out);
}

std::expected<UploadStatusC, std::string> parse_upload_status(std::string_view text) {
  auto value = parse_without_duplicates(text);
  if (!value) return std::unexpected("not one well-formed JSON value");
  if (!value->is_object()) return std::unexpected("the upload status must be an object");
  UploadStatusC status;
  auto file_id = value->find("file_id");
  auto uploaded = value->find("uploaded_bytes");
  auto quick = value->find("quick");
  auto missing = value->find("missing");
  if (file_id == value->end() || !file_id->is_string()) return std::unexpected("bad file_id");
  status.file_id = file_id->get<std::string>();
  if (uploaded == value->end() || !uploaded->is_number_unsigned()) {
    return std::unexpected("bad uploaded_bytes");
  }
  status.uploaded_bytes = uploaded->get<std::uint64_t>();
  if (quick != value->end()) {
    if (!quick->is_boolean()) return std::unexpected("bad quick");
    status.quick = quick->get<bool>();
  }
  if (missing == value->end() || !missing->is_array()) return std::unexpected("bad missing");
  for (const json& r : *missing) {
    auto range = parse_range(r.dump());
    if (!range) return std::unexpected(std::move(range.error()));
    status.missing.push_back(*range);
  }
  return status;
}

awaitable<std::expected<UploadStatusC, net::TransportError>> decode_upload_status(
    net::StreamedResponse response) {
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
        auto devices = parse_device_list(text);
        if (!devices) return std::nullopt;
        return std::move(*devices);
      });
}

}  // namespace parlaneo::desktop
