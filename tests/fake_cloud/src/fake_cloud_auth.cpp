// Sign-in, registration, e-mail code, QR code, token refresh, sign-out and
// the account's device list.
#include "crypto.h"
#include "impl.h"

namespace parlaneo::fake_cloud {

using namespace detail;

namespace {

Reply bad_request(std::string_view message) { return Reply::error(400, message); }

Reply json_reply(const OrderedJson& body) { return Reply::json(200, body.dump()); }

// A missing member, null and a value of another type all give the same empty result, so callers
// need a single check. An empty string is a value and passes.
std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Checks the "device" object that every sign-in carries; an error text when
// it is malformed.
std::optional<std::string> check_device(const Json& body) {
  auto it = body.find("device");
  if (it == body.end() || !it->is_object()) return "缺少设备信息 device";
  const Json& device = *it;
  auto id = string_member(device, "id");
  // Device ids are compared byte by byte later on, so a second spelling of the same id would
  // become a second device. That is why uppercase is refused here instead of being converted.
  if (!id || !is_lower_uuid(*id)) return "device.id 必须是小写的 UUID";
  if (!string_member(device, "name")) return "缺少设备名称 device.name";
  if (!string_member(device, "platform")) return "缺少设备平台 device.platform";
  auto key = device.find("pub_key");
  // The member must be there even when the device has no key: sign_in_locked reads it with at(),
  // which throws when it is missing. A null means that no certificate is wanted. A key has 64
  // digits because an Ed25519 public key is 32 bytes.
  if (key == device.end()) return "缺少设备公钥 device.pub_key";
  if (!key->is_null() && !(key->is_string() && is_lower_hex(key->get<std::string>(), 64)))
    return "device.pub_key 必须是 64 位小写十六进制数字或 null";
  return std::nullopt;
}

// Checks presence and type; the value is not passed on to sign_in_locked. The password route does
// not ask for this member.
std::optional<std::string> check_remember(const Json& body) {
  auto it = body.find("remember_me");
  if (it == body.end() || !it->is_boolean()) return "remember_me 必须是布尔值";
  return std::nullopt;
}

// Registers the device for the account, opens a session for it and builds
// the token pair: "ca_pub" always, "device_cert" when the device sent a key.
OrderedJson sign_in_locked(FakeCloud::Impl& impl, const FakeCloud::Account& account,
                           const Json& device_json) {
  // The caller holds the lock and has run check_device, since at() and get() throw on a missing or
  // mistyped member.
  FakeCloud::Device device;
  device.id = device_json.at("id").get<std::string>();
  device.name = device_json.at("name").get<std::string>();
  device.platform = device_json.at("platform").get<std::string>();
  // A null leaves the key empty. As the whole device record is replaced below, a key from an
  // earlier sign-in is then dropped.
  if (device_json.at("pub_key").is_string())
    device.pub_key = device_json.at("pub_key").get<std::string>();
  device.last_seen_at = now_rfc3339();
  // The replacement would otherwise reset a known device to the default online state. The creation
  // date needs no such care: it is left empty, and upsert_device_locked keeps the old one.
  for (const auto& existing : impl.devices[account.id])
    if (existing.id == device.id) device.online = existing.online;
  impl.upsert_device_locked(account.id, device);

  // Both tokens carry this one session, which is how sign-out finds the access tokens that belong
  // to a refresh token.
  SessionRef session{new_uuid(), account.id, device.id};
  OrderedJson pair;
  pair["access_token"] = impl.issue_access_locked(session);
  pair["refresh_token"] = impl.issue_refresh_locked(session);
  pair["user"] = user_json(account);
  pair["ca_pub"] = account.ca_pub_hex;
  // The certificate is signed afresh at every sign-in, with the name and key just sent and the
  // current time. Without a key the member is still there, as null.
  pair["device_cert"] =
      device.pub_key
          ? cert_json(sign_cert(account, device.id, device.name, *device.pub_key, now_unix()))
          : OrderedJson(nullptr);
  return pair;
}

OrderedJson device_list_json(const std::vector<FakeCloud::Device>& devices,
                             const std::string& current_device) {
  OrderedJson list = OrderedJson::array();
  for (const auto& device : devices) {
    OrderedJson item;
    item["id"] = device.id;
    item["name"] = device.name;
    item["platform"] = device.platform;
    item["online"] = device.online;
    // A session without a device has an empty device id; the first test keeps it from being
    // matched with anything.
    item["is_current"] = !current_device.empty() && device.id == current_device;
    item["last_seen_at"] = device.last_seen_at ? OrderedJson(*device.last_seen_at) : nullptr;
    item["created_at"] = device.created_at;
    list.push_back(std::move(item));
  }
  return list;
}

// The "refresh_token" member of a refresh or sign-out body.
std::optional<std::string> refresh_token_of(const Request& req) {
  auto body = json_object_body(req);
  if (!body) return std::nullopt;
  return string_member(*body, "refresh_token");
}

}  // namespace

// The handlers hold a reference to impl, whose router stores them. They follow one pattern: check
// the request without the lock, then take it once and use the _locked helpers until the reply is
// built.
void register_auth_routes(FakeCloud::Impl& impl) {
  auto& r = impl.builtin;

  // Creates an unverified account; does not sign in.
  r.add("POST", "/api/v1/auth/register", [&impl](const Request& req) {
    auto body = json_object_body(req);
    if (!body) return bad_request("请求内容必须是 JSON 对象");
    auto email = string_member(*body, "email");
    auto password = string_member(*body, "password");
    // An "@" anywhere is enough; no further check of the address is made.
    if (!email || email->find('@') == std::string::npos) return bad_request("邮箱格式不正确");
    if (!password || password->empty()) return bad_request("请输入密码");
    std::lock_guard lock(impl.mu);
    // Looked up under the same lock as the insertion, so of two simultaneous registrations one
    // gets the 409. Without this check add_account_locked would throw.
    if (impl.find_account_locked(*email)) return Reply::error(409, "该邮箱已注册");
    auto& account = impl.add_account_locked(*email, *password);
    account.verified = false;
    // The account was already saved when it was added, so the changed flag needs a second save.
    impl.save_account_locked(account);
    OrderedJson answer;
    answer["user"] = user_json(account);
    return json_reply(answer);
  });

  r.add("POST", "/api/v1/auth/login", [&impl](const Request& req) {
    auto body = json_object_body(req);
    if (!body) return bad_request("请求内容必须是 JSON 对象");
    auto email = string_member(*body, "email");
    auto password = string_member(*body, "password");
    if (!email || !password) return bad_request("请输入邮箱和密码");
    if (auto error = check_device(*body)) return bad_request(*error);
    std::lock_guard lock(impl.mu);
    auto* account = impl.find_account_locked(*email);
    // An unknown address and a wrong password get the same answer, so the reply does not tell
    // which addresses are registered. An unverified account may sign in.
    if (!account || !password_matches(account->password_hash, *password))
      return Reply::error(401, "邮箱或密码错误");
    return json_reply(sign_in_locked(impl, *account, body->at("device")));
  });

  // "Mails" a six-digit code: kept for last_email_code.
  r.add("POST", "/api/v1/auth/email-code", [&impl](const Request& req) {
    auto body = json_object_body(req);
    if (!body) return bad_request("请求内容必须是 JSON 对象");
    auto email = string_member(*body, "email");
    if (!email || email->find('@') == std::string::npos) return bad_request("邮箱格式不正确");
    auto code = random_digits(6);
    {
      std::lock_guard lock(impl.mu);
      // A new code replaces the previous one for the address. No account has to exist yet, because
      // the code sign-in creates one when needed.
      impl.email_codes[*email] = code;
    }
    if (auto logger = spdlog_logger()) logger->info("e-mail code for {}: {}", *email, code);
    return json_reply(OrderedJson{{"ok", true}});
  });

  // A code is good for one sign-in; an unknown address gets a new verified
  // account.
  r.add("POST", "/api/v1/auth/login-code", [&impl](const Request& req) {
    auto body = json_object_body(req);
    if (!body) return bad_request("请求内容必须是 JSON 对象");
    auto email = string_member(*body, "email");
    auto code = string_member(*body, "code");
    if (!email || !code) return bad_request("请输入邮箱和验证码");
    if (auto error = check_device(*body)) return bad_request(*error);
    if (auto error = check_remember(*body)) return bad_request(*error);
    // All checks of the request's form are done by now, so a malformed request does not use up the
    // code. A wrong code leaves the stored one in place for another try.
    std::lock_guard lock(impl.mu);
    auto it = impl.email_codes.find(*email);
    if (it == impl.email_codes.end() || it->second != *code)
      return Reply::error(401, "验证码错误或已过期");
    impl.email_codes.erase(it);
    auto* account = impl.find_account_locked(*email);
    // The password is a random token that is not given to anyone, so the new account can be
    // entered by code or QR but not by password.
    if (!account) account = &impl.add_account_locked(*email, random_token());
    // Knowing the code proves access to the mailbox, so an account that registered with a password
    // and was still unverified becomes verified here too.
    account->verified = true;
    impl.save_account_locked(*account);
    return json_reply(sign_in_locked(impl, *account, body->at("device")));
  });

  r.add("POST", "/api/v1/auth/qr/code", [&impl](const Request& req) {
    auto body = json_object_body(req);
    if (!body) return bad_request("请求内容必须是 JSON 对象");
    if (auto error = check_device(*body)) return bad_request(*error);
    if (auto error = check_remember(*body)) return bad_request(*error);
    auto id = new_uuid();
    {
      std::lock_guard lock(impl.mu);
      // The wait request carries nothing but the ticket's id, so the device is kept here until the
      // sign-in. It has passed check_device, as sign_in_locked requires.
      impl.qr_tickets[id] = QrTicket{QrTicket::State::pending, body->at("device"), {}};
      impl.last_qr_id = id;
    }
    OrderedJson answer;
    answer["qr_id"] = id;
    answer["url"] = impl.base_url + "/qr/" + id;
    return json_reply(answer);
  });

  // Answers at once: "pending" until confirm_qr, then the token pair (with
  // "status": "ok") once; afterwards the ticket is used up.
  r.add("GET", "/api/v1/auth/qr/wait", [&impl](const Request& req) {
    auto id = req.query_param("qr_id");
    if (!id || id->empty()) return bad_request("缺少二维码编号 qr_id");
    std::lock_guard lock(impl.mu);
    auto it = impl.qr_tickets.find(*id);
    if (it == impl.qr_tickets.end()) return Reply::error(404, "二维码不存在");
    auto& ticket = it->second;
    switch (ticket.state) {
      case QrTicket::State::pending:
        return json_reply(OrderedJson{{"status", "pending"}});
      case QrTicket::State::expired:
        return Reply::error(410, "二维码已过期");
      case QrTicket::State::used:
        return Reply::error(410, "二维码已被使用");
      case QrTicket::State::confirmed:
        break;
    }
    // The account was checked when the ticket was confirmed, but it is looked up again now because
    // the ticket stores just its id.
    auto* account = impl.account_by_id_locked(ticket.account_id);
    if (!account) return Reply::error(410, "二维码已过期");
    // Marked before the tokens are made and under the same lock, so two waiting requests cannot
    // both be given a pair.
    ticket.state = QrTicket::State::used;
    OrderedJson answer;
    answer["status"] = "ok";
    OrderedJson pair = sign_in_locked(impl, *account, ticket.device);
    // Copied member by member into the answer so that "status" comes first and the pair's own
    // order is kept.
    for (auto& [key, value] : pair.items()) answer[key] = value;
    return json_reply(answer);
  });

  // Trades a refresh token for a new pair; the old refresh token is used
  // up. The answer has no "ca_pub" and no "device_cert".
  r.add("POST", "/api/v1/auth/refresh", [&impl](const Request& req) {
    auto token = refresh_token_of(req);
    if (!token) return bad_request("缺少刷新令牌 refresh_token");
    const auto key = token_key(*token);
    std::lock_guard lock(impl.mu);
    auto it = impl.refresh_tokens.find(key);
    if (it == impl.refresh_tokens.end()) return Reply::error(401, "刷新令牌无效");
    // A copy is needed because the next line erases the entry that the iterator points to.
    SessionRef session = it->second;
    impl.forget_token_locked(false, key);
    auto* account = impl.account_by_id_locked(session.account_id);
    if (!account) return Reply::error(401, "刷新令牌无效");
    OrderedJson pair;
    // The new pair continues the same session with the same id. Access tokens from before the
    // refresh stay valid, and a later sign-out ends them together with the new one.
    pair["access_token"] = impl.issue_access_locked(session);
    pair["refresh_token"] = impl.issue_refresh_locked(session);
    pair["user"] = user_json(*account);
    return json_reply(pair);
  });

  // Ends the session of the refresh token: it and the session's access
  // tokens stop working. Unknown tokens are accepted silently.
  r.add("POST", "/api/v1/auth/logout", [&impl](const Request& req) {
    auto token = refresh_token_of(req);
    if (!token) return bad_request("缺少刷新令牌 refresh_token");
    const auto key = token_key(*token);
    std::lock_guard lock(impl.mu);
    auto it = impl.refresh_tokens.find(key);
    if (it != impl.refresh_tokens.end()) {
      SessionRef session = it->second;
      impl.forget_token_locked(false, key);
      // The keys are copied out first, since forgetting a token erases from the map being walked.
      // Matching by session id leaves the account's sign-ins on other devices untouched.
      std::vector<std::string> ended;
      for (const auto& [access_key, owner] : impl.access_tokens)
        if (owner.id == session.id) ended.push_back(access_key);
      for (const auto& access_key : ended) impl.forget_token_locked(true, access_key);
    }
    return json_reply(OrderedJson{{"ok", true}});
  });

  r.add("GET", "/api/v1/devices", [&impl](const Request& req) {
    // authorize takes the lock itself, so it has to come before the lock_guard.
    auto session = impl.authorize(req);
    if (!session) return unauthorized();
    std::lock_guard lock(impl.mu);
    return json_reply(device_list_json(impl.devices[session->account_id], session->device_id));
  });
}

}  // namespace parlaneo::fake_cloud
