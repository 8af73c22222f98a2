// The sign-in commands: password sign-in and registration, e-mail code and QR
// code sign-in, and the steps they share.
#include "cloud/signin.h"

#include <qrcodegen.hpp>

#include "cloud/api.h"
#include "cloud/commands.h"
#include "core/config.h"
#include "core/device_key.h"
#include "core/events.h"
#include "core/session_store.h"
#include "core/setup.h"
#include "core/starters.h"

namespace parlaneo::desktop {

using nlohmann::json;

namespace {

// The sign-in commands store the server address they are given before asking
// the server; a folder or write failure is passed over.
void store_server_url(const AppStatePtr& st, const AppHandle& app, std::string url) {
  // The state is changed first because the snapshot saved on the next line has to contain the new
  // address.
  st->set_server_url(std::move(url));
  if (auto folder = resolve_app_data_dir(app)) (void)save_config(*folder, st->config_snapshot());
}

// Copies out of the pair instead of moving, since the callers still read its user and certificate
// afterwards. The values are positional and must follow the field order of Session.
Session session_from(const TokenPair& pair) {
  return Session{pair.access_token, pair.refresh_token, pair.user, pair.ca_pub, pair.device_cert};
}

// Keeps the identity the answer's certificate gives this device's key.
void keep_matching_identity(AppState& st, const std::optional<noise::StaticKey>& key,
                            const TokenPair& pair) {
  // Without a key, a certificate and a CA key there is nothing to check, and the identity in the
  // state stays as it is.
  if (!key || !pair.device_cert || !pair.ca_pub) return;
  // A certificate that fails the check also changes nothing. Callers run
  // forget_identity_of_other_account first, so another account's identity has been dropped by
  // then.
  if (auto identity = check_local_identity(*key, *pair.device_cert)) {
    st.set_direct_identity(std::move(identity), pair.ca_pub);
  }
}

// The certificate holds the id as text, so it is parsed before comparing. Text that does not parse
// counts as another account, which makes the caller drop the identity.
bool same_account(const std::string& cert_user_id, const Uuid& user_id) {
  auto parsed = Uuid::parse(cert_user_id);
  return parsed && *parsed == user_id;
}

}  // namespace

// White space has to go first, or a blank after the last "/" would hide it: " host/base// "
// becomes "host/base". Input of slashes alone ends up empty.
std::string normalize_server_url(std::string_view url) {
  std::string_view trimmed = trim_unicode_white_space(url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

// Having no data folder is no error here: the sign-in commands go on without a key and send
// pub_key as null.
std::optional<noise::StaticKey> load_device_key(const AppHandle& app) {
  auto folder = resolve_app_data_dir(app);
  if (!folder) return std::nullopt;
  return load_or_create_static_key(*folder);
}

// Reads the key from the data folder on each call, which can create it. The last line calls the
// overload for a StaticKey, not this function again.
std::optional<std::string> device_pub_key_hex(const AppState& st) {
  auto key = load_device_key(st.app);
  if (!key) return std::nullopt;
  return device_pub_key_hex(*key);
}

json device_object(const ClientConfig& config, const std::optional<std::string>& pub_key) {
  return json{{"id", config.device_id.to_string()},
              {"name", config.device_name},
              {"platform", kDevicePlatform},
              {"pub_key", pub_key ? json(*pub_key) : json(nullptr)}};
}

void forget_identity_of_other_account(AppState& st, const UserInfo& user) {
  auto [identity, ca_pub] = st.direct_identity();
  // Signing in again to the same account returns here, so its identity is kept and the LAN
  // generation does not move.
  if (!identity || same_account(identity->cert.body.user_id, user.id)) return;
  st.set_direct_identity(std::nullopt, std::nullopt);
  st.lan_generation.fetch_add(1);
}

// Both callers start the WebSocket and LAN tasks and emit the event only after this has finished,
// so the session and identity are settled by then.
awaitable<UserInfo> apply_login(AppStatePtr st, TokenPair pair, bool remember) {
  Session session = session_from(pair);
  co_await st->set_session(session, remember);
  if (remember) {
    // A failed save does not fail the sign-in; the session already set in the state remains in
    // use.
    if (auto folder = resolve_app_data_dir(st->app)) (void)save_session(*folder, session);
  } else {
    // An unremembered sign-in must not leave an older session behind.
    clear_session(resolve_app_data_dir(st->app));
  }
  forget_identity_of_other_account(*st, pair.user);
  // The key is loaded only when there is a certificate to match, which spares reading or creating
  // it otherwise.
  if (pair.device_cert && pair.ca_pub) {
    keep_matching_identity(*st, load_device_key(st->app), pair);
  }
  co_return std::move(pair.user);
}

std::expected<std::string, std::string> qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::vector<QrSegment> segments;
  try {
    // makeSegments takes a C string and would stop at the first NUL, so text containing one is
    // encoded whole as a single byte segment.
    if (text.find('\0') != std::string_view::npos) {
      segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
    } else {
      segments = QrSegment::makeSegments(std::string(text).c_str());
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::optional<QrCode> code;
  try {
    // The -1 lets the encoder pick the mask. With boostEcl off the level stays at MEDIUM even
    // where the chosen version has room for a higher one.
    code.emplace(QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                        QrCode::MAX_VERSION, -1, /*boostEcl=*/false));
  } catch (const qrcodegen::data_too_long&) {
    // Has to come before the std::exception handler, which would also catch this type and answer
    // with the library's longer text.
    return std::unexpected(std::string("data too long"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const int w = code->getSize();
  const int quiet = 4;
  const int n = w + 2 * quiet;
  // Rounds 200 / n up, giving the smallest whole module size that makes the image at least 200
  // units wide. The smallest code has w = 21, so n = 29, s = 228 / 29 = 7 and the side is 203.
  const int s = std::max(1, (n + 199) / n);
  const std::string W = std::to_string(n * s);
  std::string svg =
      R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" +
      W + R"(" height=")" + W + R"(" viewBox="0 0 )" + W + " " + W +
      R"(" shape-rendering="crispEdges"><rect x="0" y="0" width=")" + W + R"(" height=")" + W +
      R"(" fill="#fff"/><path fill="#000" d=")";
  const std::string S = std::to_string(s);
  for (int row = 0; row < w; ++row) {
    for (int col = 0; col < w; ++col) {
      if (!code->getModule(col, row)) continue;
      const std::string x = std::to_string((col + quiet) * s);
      const std::string y = std::to_string((row + quiet) * s);
      // Draws one dark module as a closed square, right, down, then back to its start. With s = 7
      // the top left module gives "M28 28h7v7H28V28", the 28 being four quiet modules.
      svg += "M" + x + " " + y + "h" + S + "v" + S + "H" + x + "V" + y;
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

// ---- Password sign-in and registration --------------------------------------

awaitable<CommandResult> login(AppHandle app, AppStatePtr st, std::string server_url,
                               std::string email, std::string password) {
  // The address is stored before the request and stays stored when the sign-in fails; the request
  // below reads it back from the state.
  store_server_url(st, app, normalize_server_url(server_url));
  const ClientConfig config = st->config_snapshot();
  // Loaded once and used twice: its public half goes into the request, and the returned
  // certificate is later checked against the same key.
  std::optional<noise::StaticKey> key = load_device_key(app);
  std::optional<std::string> pub_key;
  if (key) pub_key = device_pub_key_hex(*key);
  json body = {{"device", device_object(config, pub_key)},
               {"email", std::move(email)},
               {"password", std::move(password)}};
  auto pair =
      co_await public_request_token_pair(st->http, st->server_url_snapshot(), Method::post,
                                         std::string("/api/v1/auth/login"), std::move(body));
  if (!pair) co_return std::unexpected(std::move(pair.error().message));
  Session session = session_from(*pair);
  // Password sign-in has no remember choice, so the session is set as remembered and saved.
  co_await st->set_session(session, true);
  if (auto folder = resolve_app_data_dir(app)) (void)save_session(*folder, session);
  forget_identity_of_other_account(*st, pair->user);
  keep_matching_identity(*st, key, *pair);
  // Started only once the session is set and another account's identity is gone.
  start_ws_task(st);
  start_lan_service(st);
  (void)emit_logged_in(app, pair->user);
  co_return user_info_json(pair->user);
}

awaitable<CommandResult> register_account(std::string server_url, std::string email,
                                          std::string password) {
  // This command gets no application state, so it makes a client for the one request. It stores
  // neither address nor session, and the user still has to sign in afterwards.
  auto http = create_http_client();
  if (!http) co_return std::unexpected("创建 HTTP 客户端失败: " + http.error());
  json body = {{"email", std::move(email)}, {"password", std::move(password)}};
  auto answer = co_await public_request_json(*http, std::move(server_url), Method::post,
                                             std::string("/api/v1/auth/register"), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error().message));
  co_return json(nullptr);
}

// ---- E-mail code sign-in ----------------------------------------------------

awaitable<CommandResult> send_login_code(AppStatePtr st, std::string server_url,
                                         std::string email) {
  // Must run before login_with_code, which takes no address and uses the one stored here.
  store_server_url(st, st->app, normalize_server_url(server_url));
  json body = {{"email", std::string(trim_unicode_white_space(email))}};
  auto answer =
      co_await public_request_json(st->http, st->server_url_snapshot(), Method::post,
                                   std::string("/api/v1/auth/email-code"), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error().message));
  co_return json(nullptr);
}

awaitable<CommandResult> login_with_code(AppHandle app, AppStatePtr st, std::string email,
                                         std::string code, bool remember) {
  const ClientConfig config = st->config_snapshot();
  json body = {{"code", std::string(trim_unicode_white_space(code))},
               {"device", device_object(config, device_pub_key_hex(*st))},
               {"email", std::string(trim_unicode_white_space(email))},
               {"remember_me", remember}};
  auto pair =
      co_await public_request_token_pair(st->http, st->server_url_snapshot(), Method::post,
                                         std::string("/api/v1/auth/login-code"), std::move(body));
  if (!pair) co_return std::unexpected(std::move(pair.error().message));
  // The pair is moved in, so the user for the event and the answer has to come from the returned
  // value.
  UserInfo user = co_await apply_login(st, std::move(*pair), remember);
  start_ws_task(st);
  start_lan_service(st);
  (void)emit_logged_in(app, user);
  co_return user_info_json(user);
}

// ---- QR code sign-in --------------------------------------------------------

awaitable<CommandResult> qr_login_start(AppStatePtr st, bool remember) {
  const ClientConfig config = st->config_snapshot();
  json body = {{"device", device_object(config, device_pub_key_hex(*st))},
               {"remember_me", remember}};
  auto answer = co_await public_request_json(st->http, st->server_url_snapshot(), Method::post,
                                             std::string("/api/v1/auth/qr/code"), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error().message));
  // Gives an empty string when the answer is no object, or the member is absent or not a string,
  // so an odd answer does not throw.
  auto text_member = [&](const char* key) -> std::string {
    if (!answer->is_object()) return {};
    auto it = answer->find(key);
    return it != answer->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string qr_id = text_member("qr_id");
  if (qr_id.empty()) co_return std::unexpected(std::string("创建二维码失败"));
  auto svg = qr_svg(text_member("url"));
  if (!svg) co_return std::unexpected("二维码生成失败: " + svg.error());
  json result = {{"qr_id", std::move(qr_id)}, {"svg", std::move(*svg)}};
  co_return result;
}

// Makes one request per call and leaves repeating to the caller, who gets "pending" until the
// server answers otherwise.
awaitable<CommandResult> qr_login_poll(AppHandle app, AppStatePtr st, std::string qr_id,
                                       bool remember) {
  auto answer = co_await public_request_json(
      st->http, st->server_url_snapshot(), Method::get,
      std::string("/api/v1/auth/qr/wait?qr_id=") + percent_encode(qr_id), std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error().message));
  if (answer->is_object()) {
    auto status = answer->find("status");
    // The type is tested before get, which would throw on a status that is not a string.
    if (status != answer->end() && status->is_string() && status->get<std::string>() == "pending") {
      json pending = {{"status", "pending"}};
      co_return pending;
    }
  }
  // Whatever is not "pending" is read as a token pair, so an answer with another status and no
  // tokens ends in the parse error.
  auto pair = token_pair_from_json(*answer);
  if (!pair) co_return std::unexpected("登录响应解析失败: " + pair.error());
  // The remember flag given to qr_login_start went to the server; this one decides whether the
  // session is stored on the device.
  UserInfo user = co_await apply_login(st, std::move(*pair), remember);
  start_ws_task(st);
  start_lan_service(st);
  (void)emit_logged_in(app, user);
  // The answer carries only the status; the user is passed to the logged-in event instead.
  json ok = {{"status", "ok"}};
  co_return ok;
}

}  // namespace parlaneo::desktop
