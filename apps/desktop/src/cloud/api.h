// The client of the cloud server's REST API: the error every server call fails
// with, the senders with and without the session's access token, the one token
// refresh on HTTP 401, and the typed requests with their answer decoders.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/state.h"
#include "parlaneo/net/http.h"

namespace parlaneo::desktop {

using net::Method;

// A failed server call. `status` is 0 when no HTTP answer was obtained or a
// success answer did not decode; the commands show only `message`. What kind
// of failure it is lies in `kind`, never in the text, which may come from the
// server.
struct ApiError {
  enum class Kind : std::uint8_t {
    request,     // the request failed or was refused: the server, the network, the session
    local_file,  // this device's file could not be read for the request
  };
  std::string message;
  std::uint16_t status = 0;
  Kind kind = Kind::request;
  bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// "网络错误：" followed by the HTTP client's description, status 0.
ApiError network_error(const net::TransportError& error);

// The application-data folder of the host, or nothing when it cannot be resolved.
std::optional<std::filesystem::path> resolve_app_data_dir(const AppHandle& app);

// Percent-encodes text for one path segment or query value: ASCII letters,
// digits and "-._~" stay, every other byte becomes "%XX".
std::string percent_encode(std::string_view text);

// Authorized senders: the answer is handed over unread, whatever its status.
// Byte bodies are sent from where they lie, without a copy: they must stay
// unchanged until the call has returned.
awaitable<ApiResult<net::StreamedResponse>> send_json_request(std::shared_ptr<net::HttpClient> http,
                                                              std::string base_url, Method method,
                                                              std::string path,
                                                              std::string access_token,
                                                              std::optional<nlohmann::json> body);
awaitable<ApiResult<net::StreamedResponse>> send_bytes_request(AppStatePtr st, Method method,
                                                               std::string path,
                                                               std::string access_token,
                                                               std::span<const char> body);

// Unauthenticated calls (sign-in, registration, QR, sign-out, refresh): a 2xx
// answer is decoded, any other becomes `error_from_response`.
awaitable<ApiResult<TokenPair>> public_request_token_pair(std::shared_ptr<net::HttpClient> http,
                                                          std::string base_url, Method method,
                                                          std::string path,
                                                          std::optional<nlohmann::json> body);
awaitable<ApiResult<nlohmann::json>> public_request_json(std::shared_ptr<net::HttpClient> http,
                                                         std::string base_url, Method method,
                                                         std::string path,
                                                         std::optional<nlohmann::json> body);

// The server's "error" text (else "请求失败") with the answer's status.
awaitable<ApiError> error_from_response(net::StreamedResponse response);

// A request with the session's access token; on HTTP 401 the tokens are
// refreshed once and the request is sent once more.
awaitable<ApiResult<net::StreamedResponse>> authed_request(AppStatePtr st, Method method,
                                                           std::string path,
                                                           std::optional<nlohmann::json> body);
// The same with extra request headers, sent again with the repeated request.
awaitable<ApiResult<net::StreamedResponse>> authed_request(AppStatePtr st, Method method,
                                                           std::string path,
                                                           std::optional<nlohmann::json> body,
                                                           net::Headers extra_headers);

// Buys a new token pair with the session's refresh token while holding the
// session lock. On any failure the session is dropped from memory and store
// and "auth-expired" is emitted. A remembered session is stored again.
awaitable<std::optional<Session>> refresh_tokens(AppStatePtr st);

// ---- Typed requests ---------------------------------------------------------

// A device of the account as the server lists it.
struct DeviceInfoC {
  Uuid id;
  std::string name;
  std::string platform;
  bool online = false;
  bool is_current = false;
  std::optional<std::string> last_seen_at;
  std::string created_at;
  bool operator==(const DeviceInfoC&) const = default;
};

// The server's state of an upload.
struct UploadStatusC {
  std::string file_id;
  std::uint64_t uploaded_bytes = 0;
  bool quick = false;
  std::vector<RangeC> missing;
  bool operator==(const UploadStatusC&) const = default;
};

// Strict readers of the answer bodies; the error text never reaches the user.
std::expected<std::vector<DeviceInfoC>, std::string> parse_device_list(std::string_view text);
std::expected<UploadStatusC, std::string> parse_upload_status(std::string_view text);
// The device list as the web interface receives it: declared field order.
std::string write_device_list(const std::vector<DeviceInfoC>& devices);

awaitable<std::expected<UploadStatusC, net::TransportError>> decode_upload_status(
    net::StreamedResponse response);

awaitable<ApiResult<nlohmann::json>> api_request_json(AppStatePtr st, Method method,
                                                      std::string path,
                                                      std::optional<nlohmann::json> body);
awaitable<ApiResult<UploadStatusC>> api_request_upload_status(AppStatePtr st, Method method,
                                                              std::string path,
                                                              std::optional<nlohmann::json> body);
awaitable<ApiResult<std::vector<DeviceInfoC>>> api_request_device_list(
    AppStatePtr st, Method method, std::string path, std::optional<nlohmann::json> body);

}  // namespace parlaneo::desktop
