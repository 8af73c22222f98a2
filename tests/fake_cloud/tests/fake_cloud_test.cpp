// Checks of the fake cloud server over real HTTP on loopback, with a small
// blocking Beast client so that the server is tested apart from the
// program's own HTTP client.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "parlaneo/fake_cloud/fake_cloud.h"
#include "parlaneo/platform/gcc_warnings.h"

namespace parlaneo::fake_cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Json = nlohmann::json;

// The part of a response the tests look at; the headers are dropped. json() parses afresh on each
// call and throws when the body is not JSON, so answers such as an empty 204 or "<html>" have to
// be compared through body.
struct Answer {
  unsigned status = 0;
  std::string body;
  Json json() const { return Json::parse(body); }
};

// One request on its own connection; nothing when the server closes the
// connection without answering.
std::optional<Answer> call(const FakeCloud& cloud, http::verb method, const std::string& target,
                           std::optional<std::string> body = std::nullopt,
                           std::optional<std::string> bearer = std::nullopt) {
  // The io_context is never run: connect, write and read are the blocking forms, which finish on
  // the calling thread. Beast's stream timeouts apply to asynchronous operations only, so a server
  // that accepts the request and neither answers nor closes would hang the test here.
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), cloud.port()));
  // 11 is Beast's form of HTTP/1.1, major times ten plus minor.
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (bearer) req.set(http::field::authorization, "Bearer " + *bearer);
  // Content-Type goes out only with a body. RecordsEveryRequestInOrder relies on this when it
  // expects no such header on its GET.
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *body;
  }
  // Sets Content-Length from the body, so it has to come after the body is assigned; earlier it
  // would describe an empty one.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  // Only the read reports through an error code. A failed connect or write throws, while any read
  // error, a closed connection included, becomes nullopt.
  beast::error_code ec;
  http::read(stream, buffer, res, ec);
  if (ec) return std::nullopt;
  return Answer{res.result_int(), res.body()};
}

// Throws when there is no answer, so that callers can chain straight into status or json();
// GoogleTest reports the exception as a failure of the test. Tests that expect a dropped
// connection, or that send a body which is not JSON, use call() instead.
Answer post(const FakeCloud& cloud, const std::string& target, const Json& body) {
  auto answer = call(cloud, http::verb::post, target, body.dump());
  if (!answer) throw std::runtime_error("no answer to " + target);
  return *answer;
}

// Without a bearer no Authorization header is sent at all, which is how the tests reach the 401
// for a missing token.
Answer get(const FakeCloud& cloud, const std::string& target,
           std::optional<std::string> bearer = std::nullopt) {
  auto answer = call(cloud, http::verb::get, target, std::nullopt, bearer);
  if (!answer) throw std::runtime_error("no answer to " + target);
  return *answer;
}

// The letters are lowercase on purpose: the same id in uppercase is one of the refused sign-ins
// below.
const std::string kDeviceId = "0f1e2d3c-4b5a-4968-8778-695a4b3c2d1e";
// 64 hex digits, the 32 bytes of an Ed25519 public key. The server only copies it into
// certificates; their signatures are checked with the account's ca_pub_hex, not with this key.
const std::string kPubKey = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// pub_key is a Json and not a string so that a test can pass nullptr for an explicit JSON null,
// which the server treats differently from a missing field. The name holds quotes and a newline,
// so each certificate issued at sign-in also exercises the escaping of the signed bytes.
Json device(Json pub_key = kPubKey, std::string id = kDeviceId) {
  return {{"id", id}, {"name", "Desk \"PC\"\n"}, {"platform", "linux"}, {"pub_key", pub_key}};
}

Json login_body(const std::string& email, const std::string& password, Json dev = device()) {
  return {{"device", dev}, {"email", email}, {"password", password}};
}

// Two digits give one byte, so "4a6f" becomes the bytes 0x4a 0x6f. A last odd digit is ignored,
// and a pair such as "zz" makes stoi throw. Writing the bound as i + 1 < size keeps it right for
// an empty string, where size - 1 would wrap around.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Ed25519 check with OpenSSL, independent of the server's signing code.
bool ed25519_verify(const std::string& pub_hex, const std::string& message,
                    const std::string& sig_hex) {
  std::string pub = unhex(pub_hex), sig = unhex(sig_hex);
  // The calls below pass the fixed lengths 32 and 64, so shorter input has to be turned away here
  // or OpenSSL would read past the strings.
  if (pub.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(pub.data()), 32),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing, and for the same reason the
  // message goes in whole through the one-shot EVP_DigestVerify. Only 1 means a valid signature; a
  // mismatch gives 0 and other failures may be negative, so the result must not be tested as a
  // plain truth value.
  return key && ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), 64,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The values are matched to DeviceCert's members by position. Most are strings, so two swapped
// entries would still compile and show up only as failed signatures or comparisons. at() throws on
// a missing field, and also when j is null, as it is for a device without a key.
DeviceCert cert_from(const Json& j) {
  return {j.at("device_id"), j.at("user_id"),   j.at("name"),
          j.at("pub_key"),   j.at("issued_at"), j.at("sig")};
}

// ---- sign-in answers

TEST(FakeCloudSignIn, PasswordSignInAnswersTokenPairWithVerifiableCertificate) {
  FakeCloud cloud;
  // Held by reference so that the display name set next reaches the account the server answers
  // from; a copy would leave the answer without "Ann".
  auto& account = cloud.add_account("ann@example.com", "secret");
  account.display_name = "Ann";

  auto answer = post(cloud, "/api/v1/auth/login", login_body("ann@example.com", "secret"));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto pair = answer.json();
  EXPECT_FALSE(pair.at("access_token").get<std::string>().empty());
  EXPECT_FALSE(pair.at("refresh_token").get<std::string>().empty());
  // Compares the whole object, so an extra field fails as well as a missing one. Key order plays
  // no part, since Json keeps its keys sorted.
  EXPECT_EQ(pair.at("user"), (Json{{"id", account.id},
                                   {"email", "ann@example.com"},
                                   {"display_name", "Ann"},
                                   {"verified", true},
                                   {"created_at", account.created_at}}));
  EXPECT_EQ(pair.at("ca_pub"), account.ca_pub_hex);

  auto cert = cert_from(pair.at("device_cert"));
  EXPECT_EQ(cert.device_id, kDeviceId);
  EXPECT_EQ(cert.user_id, account.id);
  EXPECT_EQ(cert.name, "Desk \"PC\"\n");
  EXPECT_EQ(cert.pub_key, kPubKey);
  // body_json() is rebuilt here from the parsed fields, so the check passes only if the server
  // signed exactly these bytes, escaped name included.
  EXPECT_TRUE(ed25519_verify(account.ca_pub_hex, cert.body_json(), cert.sig));
  // Changing one field has to break the signature. This shows that the name is covered by it, and
  // that the verifier does not accept everything.
  cert.name = "Other";
  EXPECT_FALSE(ed25519_verify(account.ca_pub_hex, cert.body_json(), cert.sig));
}

TEST(FakeCloudSignIn, DeviceWithoutKeyGetsNoCertificate) {
  FakeCloud cloud;
  auto& account = cloud.add_account("ann@example.com", "secret");
  auto pair = post(cloud, "/api/v1/auth/login", login_body("ann@example.com", "secret", device(nullptr)))
                  .json();
  // The field must be present and null: at() would throw if it were left out. The account's ca_pub
  // is sent all the same.
  EXPECT_TRUE(pair.at("device_cert").is_null());
  EXPECT_EQ(pair.at("ca_pub"), account.ca_pub_hex);
  // An assertion that stops the test, because the next line indexes the first device.
  ASSERT_EQ(cloud.devices(account.id).size(), 1u);
  EXPECT_FALSE(cloud.devices(account.id)[0].pub_key);
}

TEST(FakeCloudSignIn, RefusedSignInsAnswerErrorObjects) {
  FakeCloud cloud;
  cloud.add_account("ann@example.com", "secret");
  Json bad_device = device();
  bad_device["id"] = "0F1E2D3C-4B5A-4968-8778-695A4B3C2D1E";
  Json no_key = device();
  no_key.erase("pub_key");
  // The bodies are ready-made text, since one of them is not JSON at all. Wrong credentials answer
  // 401 and malformed requests 400; the cases with a faulty device carry the right password, so
  // their 400 can come only from the device.
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
  } cases[] = {
      {"wrong password", login_body("ann@example.com", "nope").dump(), 401},
      {"unknown account", login_body("bob@example.com", "secret").dump(), 401},
      {"not JSON", "email=ann", 400},
      {"array body", "[]", 400},
      {"no device", Json{{"email", "ann@example.com"}, {"password", "secret"}}.dump(), 400},
      {"uppercase device id", login_body("ann@example.com", "secret", bad_device).dump(), 400},
      {"pub_key missing", login_body("ann@example.com", "secret", no_key).dump(), 400},
      {"pub_key too short", login_body("ann@example.com", "secret", device("abcd")).dump(), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent with call() because post() would dump the text again, turning email=ann into a valid
    // JSON string.
    auto answer = call(cloud, http::verb::post, "/api/v1/auth/login", c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(answer->json().at("error").is_string());
  }
}

TEST(FakeCloudSignIn, RegisterCreatesAccountOnce) {
  FakeCloud cloud;
  Json body{{"email", "new@example.com"}, {"password", "pw"}};
  auto first = post(cloud, "/api/v1/auth/register", body);
  EXPECT_EQ(first.status, 200u);
  auto* account = cloud.find_account("new@example.com");
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(first.json().at("user").at("id"), account->id);
  // The same address a second time is a conflict. The sign-in that follows shows that the account
  // still works with its password after the refused attempt.
  EXPECT_EQ(post(cloud, "/api/v1/auth/register", body).status, 409u);
  EXPECT_EQ(post(cloud, "/api/v1/auth/login", login_body("new@example.com", "pw")).status, 200u);
}

TEST(FakeCloudSignIn, EmailCodeIsGoodForOneSignIn) {
  FakeCloud cloud;
  // No account was added for this address, yet a code can be requested for it and the sign-in
  // below succeeds.
  EXPECT_EQ(post(cloud, "/api/v1/auth/email-code", {{"email", "cat@example.com"}}).status, 200u);
  auto code = cloud.last_email_code("cat@example.com");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 6u);

  auto body = [&](std::string c) {
    return Json{{"code", c}, {"device", device()}, {"email", "cat@example.com"},
                {"remember_me", false}};
  };
  // The code may itself be 000000, in which case another value is needed for the guess to be
  // wrong.
  std::string wrong = *code == "000000" ? "111111" : "000000";
  // A wrong guess must not use up the code, since the right one is expected to work straight after
  // it. Once that has succeeded, the same code answers 401.
  EXPECT_EQ(post(cloud, "/api/v1/auth/login-code", body(wrong)).status, 401u);
  auto answer = post(cloud, "/api/v1/auth/login-code", body(*code));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.json().at("user").at("email"), "cat@example.com");
  EXPECT_EQ(post(cloud, "/api/v1/auth/login-code", body(*code)).status, 401u);

  // The code is already spent here, which alone would answer 401. The expected 400 therefore also
  // fixes the order: the form of the request is checked before the code.
  auto no_remember = body(*code);
  no_remember.erase("remember_me");
  EXPECT_EQ(post(cloud, "/api/v1/auth/login-code", no_remember).status, 400u);
}

TEST(FakeCloudSignIn, QrTicketWaitsUntilConfirmedAndIsUsedOnce) {
  FakeCloud cloud;
  auto& account = cloud.add_account("ann@example.com", "secret");
  auto ticket = post(cloud, "/api/v1/auth/qr/code", {{"device", device()}, {"remember_me", true}});
  ASSERT_EQ(ticket.status, 200u);
  std::string qr_id = ticket.json().at("qr_id");
  EXPECT_FALSE(ticket.json().at("url").get<std::string>().empty());
  EXPECT_EQ(cloud.last_qr_id(), qr_id);

  std::string wait = "/api/v1/auth/qr/wait?qr_id=" + qr_id;
  EXPECT_EQ(get(cloud, wait).body, R"({"status":"pending"})");
  // Stands in for the user approving the ticket on another device. The next wait hands out the
  // tokens, with a certificate for the device named when the ticket was created, and the one after
  // it answers 410.
  cloud.confirm_qr(qr_id, account.id);
  auto done = get(cloud, wait);
  ASSERT_EQ(done.status, 200u);
  EXPECT_EQ(done.json().at("status"), "ok");
  EXPECT_EQ(done.json().at("user").at("id"), account.id);
  EXPECT_EQ(cert_from(done.json().at("device_cert")).device_id, kDeviceId);
  EXPECT_EQ(get(cloud, wait).status, 410u);

  // An unknown ticket is 404 and a missing parameter 400, both distinct from the 410 of a ticket
  // that is used or expired.
  EXPECT_EQ(get(cloud, "/api/v1/auth/qr/wait?qr_id=unknown").status, 404u);
  EXPECT_EQ(get(cloud, "/api/v1/auth/qr/wait").status, 400u);
}

TEST(FakeCloudSignIn, QrWaitDecodesItsQueryAndReportsExpiry) {
  FakeCloud cloud;
  std::string qr_id = post(cloud, "/api/v1/auth/qr/code", {{"device", device()}, {"remember_me", true}})
                          .json()
                          .at("qr_id");
  std::string encoded;
  // Writes each '-' as %2D, so "a-b" is sent as "a%2Db". A server that skipped the decoding would
  // look up an id it never issued and answer 404 in place of 200.
  for (char c : qr_id) encoded += c == '-' ? std::string("%2D") : std::string(1, c);
  EXPECT_EQ(get(cloud, "/api/v1/auth/qr/wait?qr_id=" + encoded).status, 200u);
  cloud.expire_qr(qr_id);
  EXPECT_EQ(get(cloud, "/api/v1/auth/qr/wait?qr_id=" + qr_id).status, 410u);
}

// ---- tokens

TEST(FakeCloudTokens, RefreshRotatesAndExpiredAccessTokensAnswer401) {
  FakeCloud cloud;
  cloud.add_account("ann@example.com", "secret");
  auto pair = post(cloud, "/api/v1/auth/login", login_body("ann@example.com", "secret")).json();
  std::string access = pair.at("access_token"), refresh = pair.at("refresh_token");
  // Shows that the token works first, so that the 401 below can be put down to the expiry.
  EXPECT_EQ(get(cloud, "/api/v1/devices", access).status, 200u);

  // Ends access tokens only; the refresh token from the same sign-in still has to work below.
  cloud.expire_access_tokens();
  auto expired = get(cloud, "/api/v1/devices", access);
  EXPECT_EQ(expired.status, 401u);
  EXPECT_TRUE(expired.json().at("error").is_string());

  auto renewed = post(cloud, "/api/v1/auth/refresh", {{"refresh_token", refresh}});
  ASSERT_EQ(renewed.status, 200u);
  auto next = renewed.json();
  // A refresh leaves both certificate fields out altogether, unlike a sign-in without a key, which
  // sends device_cert as null.
  EXPECT_FALSE(next.contains("device_cert"));
  EXPECT_FALSE(next.contains("ca_pub"));
  EXPECT_EQ(next.at("user"), pair.at("user"));
  EXPECT_NE(next.at("refresh_token"), refresh);
  auto devices = get(cloud, "/api/v1/devices", next.at("access_token").get<std::string>());
  ASSERT_EQ(devices.status, 200u);
  EXPECT_TRUE(devices.json().at(0).at("is_current")) << "refresh keeps the device's session";

  // The first refresh replaced this token, so using it again is refused with 401, while a request
  // with no token in it is malformed and gets 400.
  EXPECT_EQ(post(cloud, "/api/v1/auth/refresh", {{"refresh_token", refresh}}).status, 401u);
  EXPECT_EQ(post(cloud, "/api/v1/auth/refresh", Json::object()).status, 400u);
}

TEST(FakeCloudTokens, LogoutEndsOnlyThatSession) {
  FakeCloud cloud;
  cloud.add_account("ann@example.com", "secret");
  // Two sign-ins with the same device give two separate sessions, so ending the first must leave
  // the second usable.
  auto one = post(cloud, "/api/v1/auth/login", login_body("ann@example.com", "secret")).json();
  auto two = post(cloud, "/api/v1/auth/login", login_body("ann@example.com", "secret")).json();

  EXPECT_EQ(post(cloud, "/api/v1/auth/logout", {{"refresh_token", one.at("refresh_token")}}).status,
            200u);
  // Logout was sent only the refresh token, but it ends the access token of that session too.
  EXPECT_EQ(get(cloud, "/api/v1/devices", one.at("access_token").get<std::string>()).status, 401u);
  EXPECT_EQ(post(cloud, "/api/v1/auth/refresh", {{"refresh_token", one.at("refresh_token")}}).status,
            401u);
  EXPECT_EQ(get(cloud, "/api/v1/devices", two.at("access_token").get<std::string>()).status, 200u);
  // Logging out with an unknown token still answers 200, so a client may repeat a logout without
  // an error.
  EXPECT_EQ(post(cloud, "/api/v1/auth/logout", {{"refresh_token", "unknown"}}).status, 200u);
}

TEST(FakeCloudTokens, DeviceListNeedsBearerToken) {
  FakeCloud cloud;
  auto& account = cloud.add_account("ann@example.com", "secret");
  EXPECT_EQ(get(cloud, "/api/v1/devices").status, 401u);
  EXPECT_EQ(get(cloud, "/api/v1/devices", "made-up").status, 401u);
  // A token issued directly belongs to no signed-in device, so it is accepted but the list is an
  // empty array.
  EXPECT_EQ(get(cloud, "/api/v1/devices", cloud.issue_access_token(account.id)).body, "[]");
}

// ---- devices

TEST(FakeCloudDevices, ListsDevicesInRegistrationOrderWithCurrentMarked) {
  FakeCloud cloud;
  auto& account = cloud.add_account("ann@example.com", "secret");
  // Added before the sign-in, so the first entry is not the current device; a list that put the
  // current one first would fail. last_seen_at is left unset and has to come out as null.
  cloud.add_device(account.id, {.id = "aaaaaaaa-0000-4000-8000-000000000001",
                                .name = "Phone",
                                .platform = "android",
                                .online = true,
                                .created_at = "2024-01-02T03:04:05Z"});
  auto pair = post(cloud, "/api/v1/auth/login", login_body("ann@example.com", "secret")).json();
  // Signing in again with the same device replaces it in place.
  post(cloud, "/api/v1/auth/login", login_body("ann@example.com", "secret"));

  // ordered_json keeps the fields as the server wrote them, which lets the dump below check their
  // order too. Json would sort the keys and hide a change.
  auto list = nlohmann::ordered_json::parse(
      get(cloud, "/api/v1/devices", pair.at("access_token").get<std::string>()).body);
  // Two and not three, although there were two sign-ins after the phone was added. The token of
  // the first sign-in still works, and its device is still marked as current.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].dump(),
            R"({"id":"aaaaaaaa-0000-4000-8000-000000000001","name":"Phone","platform":"android",)"
            R"("online":true,"is_current":false,"last_seen_at":null,"created_at":"2024-01-02T03:04:05Z"})");
  EXPECT_EQ(list[1].at("id"), kDeviceId);
  EXPECT_EQ(list[1].at("platform"), "linux");
  EXPECT_EQ(list[1].at("is_current"), true);
  EXPECT_TRUE(list[1].at("last_seen_at").is_string());
  EXPECT_FALSE(list[1].at("created_at").get<std::string>().empty());

  // A second account with its own token must see none of the first one's devices.
  auto other = cloud.add_account("bob@example.com", "pw");
  EXPECT_EQ(get(cloud, "/api/v1/devices", cloud.issue_access_token(other.id)).body, "[]");
}

// ---- certificates

TEST(FakeCloudCert, BodyBytesEscapeLikeTheCertificateForm) {
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"plain", "plain"},
      {"quote\" back\\", "quote\\\" back\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
      {"Schreibtisch-Bür\xc3\xb6 \xe5\x8a\x9e\xe5\x85\xac", "Schreibtisch-Bür\xc3\xb6 \xe5\x8a\x9e\xe5\x85\xac"},
      {"\x7f/", "\x7f/"},
  };
  for (const auto& c : cases) {
    // The negative time checks that issued_at is written as a plain signed number, without quotes.
    DeviceCert cert{"d", "u", c.name, "k", -5, "s"};
    EXPECT_EQ(cert.body_json(),
              R"({"device_id":"d","user_id":"u","name":")" + c.expected +
                  R"(","pub_key":"k","issued_at":-5})");
    // The same fields in the same order as the signed body, with sig added at the end.
    EXPECT_EQ(cert.to_json(),
              R"({"device_id":"d","user_id":"u","name":")" + c.expected +
                  R"(","pub_key":"k","issued_at":-5,"sig":"s"})");
  }
}

TEST(FakeCloudCert, IssuedCertificatesVerifyOnlyWithTheirAccountsKey) {
  FakeCloud cloud;
  // This reference is used again after bob is added, so add_account must not move the accounts it
  // already holds.
  auto& ann = cloud.add_account("ann@example.com", "a");
  auto& bob = cloud.add_account("bob@example.com", "b");
  // The issue time is passed in, which makes the certificate's issued_at predictable.
  auto cert = cloud.issue_cert(ann, kDeviceId, "Desk", kPubKey, 1700000000);
  EXPECT_EQ(cert.user_id, ann.id);
  EXPECT_EQ(cert.issued_at, 1700000000);
  // 64 signature bytes as hex.
  EXPECT_EQ(cert.sig.size(), 128u);
  EXPECT_TRUE(ed25519_verify(ann.ca_pub_hex, cert.body_json(), cert.sig));
  // Same message and signature, other account's key: each account signs with its own.
  EXPECT_FALSE(ed25519_verify(bob.ca_pub_hex, cert.body_json(), cert.sig));
}

// ---- recording, faults, routes

TEST(FakeCloudServer, RecordsEveryRequestInOrder) {
  FakeCloud cloud;
  get(cloud, "/api/v1/devices?x=1&y=%20", "tok");
  // Recording does not depend on the outcome: neither "tok" nor "r" was issued by this server, and
  // both requests are still kept.
  post(cloud, "/api/v1/auth/refresh", {{"refresh_token", "r"}});
  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/devices?x=1&y=%20");
  EXPECT_EQ(requests[0].path, "/api/v1/devices");
  // The query stays as it was sent, with %20 still encoded; only query_param() decodes it.
  EXPECT_EQ(requests[0].query, "x=1&y=%20");
  EXPECT_EQ(requests[0].query_param("y"), " ");
  // Header names are matched without regard to case. A header that was not sent gives nullopt, not
  // an empty string.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"refresh_token":"r"})");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  cloud.clear_requests();
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(FakeCloudServer, WaitForRequestSeesRequestsFromAnotherThread) {
  FakeCloud cloud;
  // Nothing has been sent yet, so the wait has to give up after its short timeout with an empty
  // result.
  EXPECT_FALSE(cloud.wait_for_request("GET", "/api/v1/devices", std::chrono::milliseconds(1)));
  // The request may arrive before the wait below starts or during it, and must be seen either way.
  // An exception leaving this thread would end the whole program; get() throws only without an
  // answer, and a 401 counts as one.
  std::thread client([&] { get(cloud, "/api/v1/devices?all=1", "tok"); });
  auto seen = cloud.wait_for_request("GET", "/api/v1/devices");
  // Joined before the assertion, because a failing ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the program.
  client.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->query, "all=1");
  EXPECT_FALSE(cloud.wait_for_request("POST", "/api/v1/devices", std::chrono::milliseconds(1)));
}

// GCC 12 takes the strings of the table's faults for possibly uninitialized
// where the table is destroyed, though each one is built (a false
// -Wmaybe-uninitialized, placed at the end of the test).
PARLANEO_GCC_WARNING_OFF("-Wmaybe-uninitialized")
TEST(FakeCloudServer, InjectedFaultsAnswerInsteadOfTheRoute) {
  using F = FakeCloud::Fault;
  // The expected status is kept apart from the fault's own, since they can differ: empty_2xx with
  // status 500 falls back to 200. status_with_error wraps its text, so busy becomes
  // {"error":"busy"}.
  struct Case {
    const char* name;
    F fault;
    unsigned status;
    std::string body;
  } cases[] = {
      {"error object", {.kind = F::status_with_error, .status = 503, .body = "busy"}, 503,
       R"({"error":"busy"})"},
      {"plain body", {.kind = F::status_plain, .status = 502, .body = "<html>"}, 502, "<html>"},
      {"empty 204", {.kind = F::empty_2xx, .status = 204}, 204, ""},
      {"empty defaults to 200", {.kind = F::empty_2xx, .status = 500}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that the request count below starts from zero and no fault
    // carries over.
    FakeCloud cloud;
    cloud.inject("GET", "/api/v1/devices", c.fault);
    auto hit = get(cloud, "/api/v1/devices");
    EXPECT_EQ(hit.status, c.status);
    EXPECT_EQ(hit.body, c.body);
    // Without a token the real route answers 401, a status none of the faults use, so it shows
    // that the request got through to the route.
    EXPECT_EQ(get(cloud, "/api/v1/devices").status, 401u) << "one-shot fault is used up";
    // The request answered by the fault is recorded as well.
    EXPECT_EQ(cloud.requests().size(), 2u);
  }
}
PARLANEO_GCC_WARNING_ON

TEST(FakeCloudServer, FaultsMatchMethodPathPrefixAndCount) {
  using F = FakeCloud::Fault;
  FakeCloud cloud;
  // A trailing * matches every path that starts with the text before it, and times = 2 allows two
  // hits. On the next line * as the method matches any method, and -1 never runs out.
  cloud.inject("POST", "/api/v1/auth/*", {.kind = F::status_with_error, .status = 500, .times = 2});
  cloud.inject("*", "/api/v1/devices", {.kind = F::status_plain, .status = 418, .times = -1});
  // This GET reaches the route, which does not know the ticket. It must not count as a hit, as
  // both POSTs after it still have to get the 500.
  EXPECT_EQ(get(cloud, "/api/v1/auth/qr/wait?qr_id=x").status, 404u) << "method differs";
  EXPECT_EQ(post(cloud, "/api/v1/auth/refresh", Json::object()).status, 500u);
  EXPECT_EQ(post(cloud, "/api/v1/auth/logout", Json::object()).status, 500u);
  // The two hits are spent, so the route itself now refuses the empty body.
  EXPECT_EQ(post(cloud, "/api/v1/auth/logout", Json::object()).status, 400u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(cloud, "/api/v1/devices").status, 418u);
  EXPECT_EQ(get(cloud, "/api/v1/devices/x").status, 404u) << "exact path only";
  // Removes the endless fault too; the route's own 401 is back.
  cloud.clear_faults();
  EXPECT_EQ(get(cloud, "/api/v1/devices").status, 401u);
}

TEST(FakeCloudServer, DropClosesWithoutAnswerAndSlowStillAnswers) {
  using F = FakeCloud::Fault;
  FakeCloud cloud;
  cloud.inject("GET", "/api/v1/devices", {.kind = F::drop});
  // Uses call(), because get() would throw on the missing answer that is expected here.
  EXPECT_FALSE(call(cloud, http::verb::get, "/api/v1/devices"));
  cloud.inject("GET", "/api/v1/devices", {.kind = F::slow, .delay = std::chrono::milliseconds(20)});
  // The delay only holds the answer back, and the route then replies as usual. The time taken is
  // not measured.
  EXPECT_EQ(get(cloud, "/api/v1/devices").status, 401u);
  // The dropped request was recorded before its connection closed.
  EXPECT_EQ(cloud.requests().size(), 2u);
}

TEST(FakeCloudServer, CustomRoutesOverrideAndBindSegments) {
  FakeCloud cloud;
  // {id} binds one path segment, which the handler reads with param(). It can dereference the
  // result because the route matches only when the segment is there; an empty one, as in
  // files//download, falls through to 404.
  cloud.route("GET", "/api/v1/files/{id}/download", [](const FakeCloud::RecordedRequest& req) {
    return Reply{200, {{"Content-Type", "application/octet-stream"}}, "file " + *req.param("id")};
  });
  // Takes the place of the built-in route for this method and path, so the request below gets [1]
  // without a token instead of a 401.
  cloud.route("GET", "/api/v1/devices", [](const FakeCloud::RecordedRequest&) {
    return Reply::json(200, "[1]");
  });
  EXPECT_EQ(get(cloud, "/api/v1/files/abc/download").body, "file abc");
  EXPECT_EQ(get(cloud, "/api/v1/files//download").status, 404u);
  EXPECT_EQ(get(cloud, "/api/v1/devices").body, "[1]");
  // The path is known but not for POST, hence 405 and not 404.
  EXPECT_EQ(post(cloud, "/api/v1/devices", Json::object()).status, 405u);
  EXPECT_EQ(get(cloud, "/nothing/here").json(), (Json{{"error", "请求的地址不存在"}}));
}

TEST(FakeCloudServer, ServesSeveralRequestsOnOneKeptAliveConnection) {
  FakeCloud cloud;
  asio::io_context ioc;
  // Opened by hand because call() makes a new connection for each request and could not show that
  // one is reused.
  beast::tcp_stream stream(ioc);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), cloud.port()));
  // Lives outside the loop because a read may take in more bytes than one response needs, and
  // those would belong to the next.
  beast::flat_buffer buffer;
  for (int i = 0; i < 3; ++i) {
    http::request<http::empty_body> req{http::verb::get, "/api/v1/devices", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    http::response<http::string_body> res;
    // This form throws on an error, so a server that closed after the first answer would fail the
    // test in the next round.
    http::read(stream, buffer, res);
    EXPECT_EQ(res.result_int(), 401u);
    EXPECT_TRUE(res.keep_alive());
  }
  // The base address has no slash at its end, so a target beginning with one can be appended
  // directly.
  EXPECT_EQ(cloud.base_url(), "http://127.0.0.1:" + std::to_string(cloud.port()));
}

}  // namespace
}  // namespace parlaneo::fake_cloud
