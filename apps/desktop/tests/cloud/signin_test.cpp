// The sign-in and session commands through the dispatcher against the fake
// cloud server: request bodies, answers, events and what is stored.
#include "cloud/signin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "cloud_fixture.h"
#include "core/device_key.h"
#include "core/session_store.h"

namespace parlaneo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CloudTest;
using testing::Recorded;
using Fault = fake_cloud::FakeCloud::Fault;
using fake_cloud::Reply;
using Event = std::pair<std::string, std::string>;

// Opened in binary so that stored files compare byte for byte. A file that cannot be opened reads
// as an empty text, which then fails the search or comparison of the caller.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SignInTest : public CloudTest {
 protected:
  // The events of the sign-in itself: the notification channel that a sign-in
  // opens reports "ws-status" on its own time (its tests are elsewhere).
  std::vector<Event> page_events() {
    // Only "ws-status" is taken out, so any other unexpected event still shows up in an exact
    // comparison. Tests that expect no sign-in at all read host_->events() unfiltered.
    auto events = host_->events();
    std::erase_if(events, [](const Event& e) { return e.first == "ws-status"; });
    return events;
  }

  // Loads the key in the data folder and creates one if there is none. Called after a command, it
  // yields the key that the command itself used, so a request body can be checked against it.
  std::string pub_key_hex() {
    auto key = load_or_create_device_key(data());
    EXPECT_TRUE(key);
    return device_pub_key_hex(*key);
  }

  // The request bodies are compared as exact text, so the members stand here in the alphabetical
  // order in which they are sent: id, name, platform, pub_key.
  std::string device_json() {
    return R"({"id":")" + device_id_.to_string() +
           R"(","name":"desk","platform":"linux","pub_key":")" + pub_key_hex() + R"("})";
  }

  // Builds the user a sign-in should report from the account record of the fake server. The id
  // must be a valid UUID, as the parse result is dereferenced unchecked.
  UserInfo user_of(const fake_cloud::FakeCloud::Account& account) {
    UserInfo u;
    u.id = *Uuid::parse(account.id);
    u.email = account.email;
    u.display_name = account.display_name;
    u.verified = account.verified;
    u.created_at = account.created_at;
    return u;
  }

  // The single request to `path`, checked to be unauthenticated.
  Recorded only_request(const std::string& path) {
    // The log of the fake server is searched by path, so a test that hits the same path twice must
    // clear the requests in between or go through api_requests() itself.
    std::vector<Recorded> found;
    for (auto& r : api_requests()) {
      if (r.path == path) found.push_back(r);
    }
    EXPECT_EQ(found.size(), 1u) << path;
    // With no match an empty record is returned: the count above has already failed the test, and
    // reading found[0] would be undefined.
    if (found.empty()) return {};
    EXPECT_FALSE(found[0].header("Authorization")) << path;
    return found[0];
  }

  // The mode has to be exactly 0600: 0644 fails, and so does a stricter 0400. A missing file makes
  // stat fail and counts as false.
  bool session_file_is_owner_only() {
    struct stat info {};
    return ::stat(session_file().c_str(), &info) == 0 && (info.st_mode & 0777) == 0600;
  }
};

TEST_F(SignInTest, PasswordSignInStoresUrlSessionAndIdentity) {
  // Both counters are read before the command, because the test checks their increase by one and
  // not an absolute value.
  const auto ws = st_->ws_generation.load();
  const auto lan = st_->lan_generation.load();
  // The address is padded with a space, an ideographic space (U+3000), three slashes and a final
  // space. White space has to go before the slashes, since the last space hides them from a search
  // at the end of the text.
  auto answer = call("login", {{"serverUrl", " \u3000" + cloud_.base_url() + "/// "},
                               {"email", "me@example.com"},
                               {"password", "pw"}});
  ASSERT_TRUE(answer) << answer.error();
  // The same text is expected twice: as the answer of the command and as the payload of the
  // "logged-in" event.
  const std::string user = serialize_user_info(user_of(*account_));
  EXPECT_EQ(*answer, user);

  auto req = only_request("/api/v1/auth/login");
  EXPECT_EQ(req.method, "POST");
  // An exact comparison, so an added, missing or reordered member of the body fails the test.
  EXPECT_EQ(req.body,
            R"({"device":)" + device_json() + R"(,"email":"me@example.com","password":"pw"})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");

  EXPECT_EQ(st_->server_url_snapshot(), cloud_.base_url());
  // The single space after the colon belongs to the indented form in which the configuration is
  // written. The address must be stored in its cleaned form, without the padding given above.
  EXPECT_NE(read_file(data() / "config.json").find("\"server_url\": \"" + cloud_.base_url() + "\""),
            std::string::npos);

  auto session = block_on(st_->get_session_snapshot());
  ASSERT_TRUE(session);
  // What a restart would load from disk has to equal the session held in memory.
  EXPECT_EQ(restore_session(data()), session);
  EXPECT_TRUE(session_file_is_owner_only());

  // The certificate must name both this account and the key of this device. The CA key is held
  // beside the identity and comes from the account as well.
  auto [identity, ca_pub] = st_->direct_identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->cert.body.user_id, account_->id);
  EXPECT_EQ(identity->cert.body.pub_key, pub_key_hex());
  EXPECT_EQ(ca_pub, account_->ca_pub_hex);
  // One sign-in raises each generation exactly once, though it changes the server address, the
  // session and the identity.
  EXPECT_EQ(st_->ws_generation.load(), ws + 1);
  EXPECT_EQ(st_->lan_generation.load(), lan + 1);
  EXPECT_EQ(page_events(), (std::vector<Event>{{"logged-in", user}}));
}

TEST_F(SignInTest, RefusedPasswordSignInKeepsOnlyTheNewServerUrl) {
  // The leading space in the e-mail address is what gets this sign-in refused: the same address
  // and password without it succeed in the test above.
  auto answer =
      call("login",
           {{"serverUrl", cloud_.base_url()}, {"email", " me@example.com"}, {"password", "pw"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "邮箱或密码错误");
  // The e-mail address goes out untrimmed.
  EXPECT_NE(only_request("/api/v1/auth/login").body.find(R"("email":" me@example.com")"),
            std::string::npos);
  // The address is kept and written to config.json although the sign-in failed, so the two must
  // not be tied to its success.
  EXPECT_EQ(st_->server_url_snapshot(), cloud_.base_url());
  EXPECT_TRUE(fs::exists(data() / "config.json"));
  EXPECT_FALSE(block_on(st_->get_session_snapshot()));
  EXPECT_FALSE(fs::exists(session_file()));
  // The events are read unfiltered here: without a session not even a "ws-status" may appear.
  EXPECT_TRUE(host_->events().empty());
}

TEST_F(SignInTest, RegistrationPostsToTheUrlAsGivenAndStoresNothing) {
  // A trailing "/" is not removed: the server sees a doubled slash.
  auto slashed = call(
      "register",
      {{"serverUrl", cloud_.base_url() + "/"}, {"email", "new@example.com"}, {"password", "pw2"}});
  ASSERT_FALSE(slashed);
  // The raw target is compared, so the doubled slash stays visible: the base address ends in "/"
  // and the path begins with one.
  auto reqs = cloud_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "//api/v1/auth/register");

  // Without this the refused request would still be in the list, and both the count and index 0
  // below would be wrong.
  cloud_.clear_requests();
  auto answer =
      call("register",
           {{"serverUrl", cloud_.base_url()}, {"email", "new@example.com"}, {"password", "pw2"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "null");
  reqs = cloud_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/auth/register");
  EXPECT_EQ(reqs[0].body, R"({"email":"new@example.com","password":"pw2"})");
  EXPECT_FALSE(reqs[0].header("Authorization"));
  EXPECT_TRUE(cloud_.find_account("new@example.com"));
  // The stored address is set to one that differs from the serverUrl argument. If registration
  // saved its argument, the check at the end would find the address of the fake server instead.
  st_->set_server_url("http://127.0.0.1:1");
  // The same registration a second time meets the account made by the first one, which brings out
  // the server's own error text.
  auto again =
      call("register",
           {{"serverUrl", cloud_.base_url()}, {"email", "new@example.com"}, {"password", "pw2"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "该邮箱已注册");

  // Nothing of the client changed.
  EXPECT_EQ(st_->server_url_snapshot(), "http://127.0.0.1:1");
  EXPECT_FALSE(fs::exists(data() / "config.json"));
  EXPECT_FALSE(block_on(st_->get_session_snapshot()));
  EXPECT_TRUE(host_->events().empty());
}

TEST_F(SignInTest, EmailCodeSignInTrimsAndRemembers) {
  // Starts from a different address, so that the later check proves send_login_code stored the one
  // it was given. login_with_code has no serverUrl argument and relies on that stored address, so
  // the two commands must run in this order.
  st_->set_server_url("http://127.0.0.1:1");
  auto sent = call("send_login_code",
                   {{"serverUrl", cloud_.base_url() + "/"}, {"email", " me@example.com\n"}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, "null");
  // The leading space and the line break are gone, unlike in the password sign-in, which sends the
  // address as typed.
  EXPECT_EQ(only_request("/api/v1/auth/email-code").body, R"({"email":"me@example.com"})");
  EXPECT_EQ(st_->server_url_snapshot(), cloud_.base_url());

  // The code exists only after send_login_code has reached the fake server.
  auto code = cloud_.last_email_code("me@example.com");
  ASSERT_TRUE(code);
  auto answer =
      call("login_with_code",
           {{"email", "\tme@example.com "}, {"code", " " + *code + " "}, {"remember", true}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, serialize_user_info(user_of(*account_)));
  // Address and code both go out trimmed. The argument "remember" travels as "remember_me", and
  // device_json() is built after the call from the key the command used.
  EXPECT_EQ(only_request("/api/v1/auth/login-code").body,
            R"({"code":")" + *code + R"(","device":)" + device_json() +
                R"(,"email":"me@example.com","remember_me":true})");
  EXPECT_EQ(restore_session(data()), block_on(st_->get_session_snapshot()));
  EXPECT_TRUE(st_->direct_identity().first);
  ASSERT_EQ(page_events().size(), 1u);
  EXPECT_EQ(page_events()[0].first, "logged-in");
}

TEST_F(SignInTest, UnrememberedSignInRemovesAnOlderStoredSession) {
  // Stands for a remembered sign-in from earlier. If the unremembered one left this file in place,
  // the next start would bring back the older session.
  Session older = session_of(*account_);
  ASSERT_TRUE(save_session(data(), older));
  // This call does two things the next one needs: it sets the server address and makes the server
  // issue a code.
  ASSERT_TRUE(
      call("send_login_code", {{"serverUrl", cloud_.base_url()}, {"email", "me@example.com"}}));
  auto answer = call("login_with_code", {{"email", "me@example.com"},
                                         {"code", *cloud_.last_email_code("me@example.com")},
                                         {"remember", false}});
  ASSERT_TRUE(answer) << answer.error();
  auto session = block_on(st_->get_session_snapshot());
  ASSERT_TRUE(session);
  // A different token shows that the session in memory is the new one and not the older one read
  // back from disk.
  EXPECT_NE(session->access_token, older.access_token);
  EXPECT_FALSE(st_->session_remembered());
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_FALSE(restore_session(data()));
}

TEST_F(SignInTest, WrongCodeChangesNothing) {
  // No code has been requested in this test, so no value could be accepted.
  auto answer = call("login_with_code",
                     {{"email", "me@example.com"}, {"code", "000000"}, {"remember", true}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "验证码错误或已过期");
  EXPECT_FALSE(block_on(st_->get_session_snapshot()));
  EXPECT_TRUE(host_->events().empty());
  // The device key was made for the request all the same.
  EXPECT_TRUE(fs::exists(data() / "device.key"));
}

// A device must not keep accepting direct files for an account that is no
// longer the one signed in; the same account keeps its identity.
TEST_F(SignInTest, SignInOfAnotherAccountDropsTheHeldDirectIdentity) {
  auto& other = cloud_.add_account("other@example.com", "pw");
  // One way to sign in: the request it makes, the command that makes it and its arguments. The
  // arguments can be placeholders because the answer is routed below and no account check takes
  // place.
  struct Flow {
    std::string path;
    std::string method;
    std::string cmd;
    json args;
  };
  const std::vector<Flow> flows = {
      {"/api/v1/auth/login",
       "POST",
       "login",
       {{"serverUrl", cloud_.base_url()}, {"email", "x"}, {"password", "y"}}},
      {"/api/v1/auth/login-code",
       "POST",
       "login_with_code",
       {{"email", "x"}, {"code", "y"}, {"remember", true}}},
      {"/api/v1/auth/qr/wait", "GET", "qr_login_poll", {{"qrId", "q"}, {"remember", true}}},
  };
  // Each flow runs once as another account, which must drop the held identity, and once as the
  // same account, which must keep it.
  for (const auto* account : {&other, account_}) {
    for (const auto& flow : flows) {
      SCOPED_TRACE(flow.cmd + " as " + account->email);
      // A fresh state for each round, so that neither the session nor the identity of the round
      // before affects the result.
      st_ = make_state(cloud_.base_url());
      auto key = load_or_create_device_key(data());
      ASSERT_TRUE(key);
      // The certificate is issued for account_ in each round, also when the other account signs
      // in. That makes account_ the owner of the held identity.
      auto cert = cloud_.issue_cert(*account_, device_id_.to_string(), "desk",
                                    device_pub_key_hex(*key), 1700000000);
      DeviceCert held{{cert.device_id, cert.user_id, cert.name, cert.pub_key, cert.issued_at},
                      cert.sig};
      st_->set_direct_identity(check_local_identity(*key, held), account_->ca_pub_hex);
      // If the certificate had been rejected there would be nothing to drop, and the checks for
      // the other account would pass without testing anything.
      ASSERT_TRUE(st_->direct_identity().first);
      const auto lan = st_->lan_generation.load();

      // The answer carries no certificate, so nothing replaces the held identity.
      json pair = {{"access_token", "a"},
                   {"refresh_token", "r"},
                   {"user", json::parse(serialize_user_info(user_of(*account)))}};
      cloud_.route(flow.method, flow.path,
                   [pair](const auto&) { return Reply::json(200, pair.dump()); });
      auto answer = call(flow.cmd, flow.args);
      ASSERT_TRUE(answer) << answer.error();

      auto [identity, ca_pub] = st_->direct_identity();
      if (account == account_) {
        EXPECT_TRUE(identity);
        EXPECT_EQ(ca_pub, account_->ca_pub_hex);
      } else {
        // The CA key goes together with the identity; neither may be left without the other.
        EXPECT_FALSE(identity);
        EXPECT_FALSE(ca_pub);
      }
      // Either the LAN service restarts for the same account or the one of the
      // old account is stopped.
      EXPECT_EQ(st_->lan_generation.load(), lan + 1);
    }
  }
}

// ---- QR code ----------------------------------------------------------------

// The modules of an SVG drawn by qr_svg, from its path pieces.
struct Grid {
  int size = 0;
  std::vector<std::vector<bool>> dark;
  // Rows come first in the storage, so x and y swap places here. Callers pass the column first.
  bool at(int x, int y) const { return dark[y][x]; }
};

// Rebuilds the module matrix from the drawing. The width includes a margin of four modules on each
// side: 203 / 7 is 29, less 8 leaves 21 modules. Module and width must be the ones the SVG was
// drawn with, as the indices are not range-checked.
Grid grid_of(const std::string& svg, int module, int width_px) {
  Grid g;
  g.size = width_px / module - 8;
  g.dark.assign(g.size, std::vector<bool>(g.size, false));
  // One dark module is one piece: move to its corner, right, down, then back to the starting x and
  // up to the starting y. For the corner module at size 7 that is "M28 28h7v7H28V28".
  const std::regex piece(R"(M(\d+) (\d+)h(\d+)v(\d+)H(\d+)V(\d+))");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), piece); it != std::sregex_iterator();
       ++it) {
    const auto& m = *it;
    const int x = std::stoi(m[1]), y = std::stoi(m[2]);
    EXPECT_EQ(std::stoi(m[3]), module);
    EXPECT_EQ(std::stoi(m[4]), module);
    EXPECT_EQ(std::stoi(m[5]), x);
    EXPECT_EQ(std::stoi(m[6]), y);
    // Pixels become indices by dividing and taking off the margin: 28 / 7 - 4 is 0.
    g.dark[y / module - 4][x / module - 4] = true;
  }
  return g;
}

// Error-correction level from the first copy of the format bits: L 1, M 0, Q 3, H 2.
int ecc_level(const Grid& g) {
  int bits = 0;
  auto put = [&](int i, bool v) { bits |= (v ? 1 : 0) << i; };
  // Bits 0 to 7 run down column 8 and bits 8 to 14 run left along row 8. Row 6 and column 6 are
  // skipped because the timing patterns lie there, hence the separate lines for bits 6 to 8.
  for (int i = 0; i < 6; ++i) put(i, g.at(8, i));
  put(6, g.at(8, 7));
  put(7, g.at(8, 8));
  put(8, g.at(7, 8));
  for (int i = 9; i < 15; ++i) put(i, g.at(14 - i, 8));
  // The format bits are stored XORed with the mask 0x5412, which has to be undone first. The level
  // is in the top two of the 15 bits, so level M shows up as 0.
  return ((bits ^ 0x5412) >> 13) & 3;
}

// The expected text up to the start of the path data. Its length is also used to find where the
// first piece begins, so it must end right after the opening quote of the "d" attribute.
std::string svg_head(int w) {
  const std::string W = std::to_string(w);
  return R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" +
         W + R"(" height=")" + W + R"(" viewBox="0 0 )" + W + " " + W +
         R"(" shape-rendering="crispEdges"><rect x="0" y="0" width=")" + W + R"(" height=")" + W +
         R"(" fill="#fff"/><path fill="#000" d=")";
}

TEST(QrSvgTest, SizesLevelAndDrawing) {
  struct Case {
    std::size_t length;  // of a lowercase text, encoded byte-wise
    int module;
    int width;
  };
  // The lengths lie on both sides of the steps between symbol sizes. With 14 bytes the width 203
  // gives 21 modules; 15 bytes need 25, since 231 / 7 - 8 is 25. The last case is the largest
  // symbol: 370 / 2 - 8 is 177 modules. The empty text is valid and gets the smallest one.
  const std::vector<Case> cases = {{0, 7, 203},  {14, 7, 203}, {15, 7, 231}, {26, 7, 231},
                                   {27, 6, 222}, {42, 6, 222}, {43, 5, 205}, {2331, 2, 370}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto svg = qr_svg(std::string(c.length, 'a'));
    ASSERT_TRUE(svg) << svg.error();
    ASSERT_TRUE(svg->starts_with(svg_head(c.width)));
    ASSERT_TRUE(svg->ends_with(R"("/></svg>)"));
    EXPECT_EQ(svg->find('\n'), std::string::npos);
    // The margin of four modules puts the first corner at 4 * module, so at 28 for module size 7.
    const std::string m = std::to_string(c.module), q = std::to_string(4 * c.module);
    // The first dark module is the corner of the top-left finder pattern.
    EXPECT_TRUE(svg->substr(svg_head(c.width).size())
                    .starts_with("M" + q + " " + q + "h" + m + "v" + m + "H" + q + "V" + q + "M"));
    Grid g = grid_of(*svg, c.module, c.width);
    // Level M even where a higher level would fit in the same version.
    EXPECT_EQ(ecc_level(g), 0);
    // The corners of the three finder patterns, each 7 by 7. The border must be dark, the ring
    // inside it light and the centre dark. A transposed or shifted drawing would put a pattern in
    // the wrong corner or break its rings.
    for (auto [fx, fy] : {std::pair{0, 0}, {g.size - 7, 0}, {0, g.size - 7}}) {
      for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(g.at(fx + i, fy) && g.at(fx + i, fy + 6) && g.at(fx, fy + i) &&
                    g.at(fx + 6, fy + i));
      }
      EXPECT_FALSE(g.at(fx + 1, fy + 1));
      EXPECT_TRUE(g.at(fx + 3, fy + 3));
    }
  }
  // One byte more than the largest case above, so this is the exact limit and not just some long
  // text.
  auto too_long = qr_svg(std::string(2332, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "data too long");
}

TEST_F(SignInTest, QrStartSendsTheDeviceAndDrawsTheTicketUrl) {
  auto answer = call("qr_login_start", {{"remember", false}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(only_request("/api/v1/auth/qr/code").body,
            R"({"device":)" + device_json() + R"(,"remember_me":false})");
  auto result = json::parse(*answer);
  EXPECT_EQ(result["qr_id"], cloud_.last_qr_id());
  // Drawing the expected address with qr_svg and comparing the whole image checks the encoded text
  // without needing a decoder.
  EXPECT_EQ(result["svg"], *qr_svg(cloud_.base_url() + "/qr/" + *cloud_.last_qr_id()));
  // Starting only obtains a ticket; the session comes from a later poll.
  EXPECT_FALSE(block_on(st_->get_session_snapshot()));

  // A ticket without "url" gives the code of the empty text.
  cloud_.route("POST", "/api/v1/auth/qr/code",
               [](const auto&) { return Reply::json(200, R"({"qr_id":"t1"})"); });
  answer = call("qr_login_start", {{"remember", true}});
  ASSERT_TRUE(answer) << answer.error();
  result = json::parse(*answer);
  EXPECT_EQ(result["qr_id"], "t1");
  // The head for width 203 and a first module at 4 * 7 = 28 are the smallest symbol, the same as
  // for length 0 in the drawing test.
  EXPECT_TRUE(result["svg"].get<std::string>().starts_with(svg_head(203) + "M28 28h7v7H28V28M"));
}

TEST_F(SignInTest, QrStartRefusesTicketsWithoutId) {
  // An empty id, a number, no id at all, an array and null: each is valid JSON with status 200,
  // and each must end in the same error and not in a parse error.
  for (const char* body : {R"({"qr_id":"","url":"u"})", R"({"qr_id":5,"url":"u"})",
                           R"({"url":"u"})", R"(["t1"])", "null"}) {
    cloud_.route("POST", "/api/v1/auth/qr/code",
                 [body](const auto&) { return Reply::json(200, body); });
    auto answer = call("qr_login_start", {{"remember", true}});
    ASSERT_FALSE(answer) << body;
    EXPECT_EQ(answer.error(), "创建二维码失败") << body;
  }
  // Here the id is valid and only the drawing fails: 3000 bytes exceed the 2331 that fit. The
  // error of qr_svg is passed on behind a prefix.
  cloud_.route("POST", "/api/v1/auth/qr/code", [](const auto&) {
    return Reply::json(200, json{{"qr_id", "t"}, {"url", std::string(3000, 'a')}}.dump());
  });
  auto answer = call("qr_login_start", {{"remember", true}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "二维码生成失败: data too long");
}

TEST_F(SignInTest, QrPollWaitsThenSignsIn) {
  ASSERT_TRUE(call("qr_login_start", {{"remember", false}}));
  const std::string qr_id = *cloud_.last_qr_id();

  // A pending answer is a success of the command, not an error, so that the page can go on
  // polling. It must leave session and events untouched.
  auto pending = call("qr_login_poll", {{"qrId", qr_id}, {"remember", false}});
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(*pending, R"({"status":"pending"})");
  EXPECT_FALSE(block_on(st_->get_session_snapshot()));
  EXPECT_TRUE(host_->events().empty());

  // The ticket has to be confirmed before the second poll, which then receives the tokens.
  cloud_.confirm_qr(qr_id, account_->id);
  auto ok = call("qr_login_poll", {{"qrId", qr_id}, {"remember", false}});
  ASSERT_TRUE(ok) << ok.error();
  // The answer holds only the status; the page learns the user from the "logged-in" event checked
  // below.
  EXPECT_EQ(*ok, R"({"status":"ok"})");
  auto session = block_on(st_->get_session_snapshot());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user, user_of(*account_));
  EXPECT_TRUE(st_->direct_identity().first);
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(page_events(),
            (std::vector<Event>{{"logged-in", serialize_user_info(user_of(*account_))}}));
  // only_request() cannot be used because this path was polled twice. Both requests must carry the
  // id and no token.
  for (auto& r : api_requests()) {
    if (r.path == "/api/v1/auth/qr/wait") {
      EXPECT_EQ(r.target, "/api/v1/auth/qr/wait?qr_id=" + qr_id);
      EXPECT_FALSE(r.header("Authorization"));
    }
  }
}

TEST_F(SignInTest, QrPollAnswersThatAreNeitherPendingNorTokens) {
  // The id contains a space and "&". Unescaped, the "&" would end the parameter and the server
  // would look for a different ticket.
  auto gone = call("qr_login_poll", {{"qrId", "a b&c"}, {"remember", true}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "二维码不存在");
  EXPECT_EQ(only_request("/api/v1/auth/qr/wait").target, "/api/v1/auth/qr/wait?qr_id=a%20b%26c");

  // The status is compared with its case: "Pending" is not "pending". Such an answer is read as a
  // token pair and fails at its first missing field.
  cloud_.route("GET", "/api/v1/auth/qr/wait",
               [](const auto&) { return Reply::json(200, R"({"status":"Pending"})"); });
  auto odd = call("qr_login_poll", {{"qrId", "q"}, {"remember", true}});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "登录响应解析失败: missing field `access_token`");
  EXPECT_FALSE(block_on(st_->get_session_snapshot()));
  EXPECT_TRUE(host_->events().empty());
}

// ---- Sign-out -----------------------------------------------------------------

TEST_F(SignInTest, LogoutTellsTheServerAndSignsOutWhateverItAnswers) {
  // The server's answer must not decide whether the user is signed out, so each case goes through
  // the same checks: success, two error statuses and a dropped connection.
  const std::vector<std::pair<std::string, std::optional<Fault>>> cases = {
      {"accepted", std::nullopt},
      {"server error", Fault{Fault::status_with_error, 500, "down"}},
      {"unauthorized", Fault{Fault::status_with_error, 401, "who"}},
      {"dropped", Fault{Fault::drop}},
  };
  for (const auto& [name, fault] : cases) {
    SCOPED_TRACE(name);
    // Faults and requests would otherwise carry over into the next case, and only_request() would
    // count the earlier logouts too.
    cloud_.clear_faults();
    cloud_.clear_requests();
    if (fault) cloud_.inject("POST", "/api/v1/auth/logout", *fault);
    st_ = make_state(cloud_.base_url());
    // The state is rebuilt for each case but the host is not, so its events pile up and only the
    // increase counts.
    const auto before = host_->events().size();
    Session s = session_of(*account_);
    // The session is put both in memory and on disk, since logout has to clear the two.
    block_on(st_->set_session(s));
    ASSERT_TRUE(save_session(data(), s));
    const auto ws = st_->ws_generation.load();
    const auto lan = st_->lan_generation.load();

    auto answer = call("logout", json::object());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "null");
    // Exactly one request without an Authorization header: the refresh token in the body
    // identifies the session, and not even the 401 case leads to a second attempt.
    EXPECT_EQ(only_request("/api/v1/auth/logout").body,
              R"({"refresh_token":")" + s.refresh_token + R"("})");
    EXPECT_FALSE(block_on(st_->get_session_snapshot()));
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_EQ(st_->ws_generation.load(), ws + 1);
    EXPECT_EQ(st_->lan_generation.load(), lan + 1);
    auto events = host_->events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back(), (Event{"logged-out", "null"}));
  }
}

TEST_F(SignInTest, LogoutWithoutSessionSendsNothingAndStillClearsTheStore) {
  // The session is only on disk, not in memory, so there is no refresh token at hand to send.
  ASSERT_TRUE(save_session(data(), session_of(*account_)));
  fs::create_directories(data());
  std::ofstream(data() / "device.key") << std::string(64, '1');
  const auto ws = st_->ws_generation.load();
  const auto lan = st_->lan_generation.load();
  auto answer = call("logout", json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "null");
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_FALSE(fs::exists(session_file()));
  // The device key belongs to the device and not to the session, so it outlives a sign-out.
  EXPECT_TRUE(fs::exists(data() / "device.key"));
  // The generations rise and the event is sent even without a session, just as after a real
  // sign-out.
  EXPECT_EQ(st_->ws_generation.load(), ws + 1);
  EXPECT_EQ(st_->lan_generation.load(), lan + 1);
  EXPECT_EQ(host_->events(), (std::vector<Event>{{"logged-out", "null"}}));
}

TEST_F(SignInTest, GetSessionFollowsSignInAndSignOut) {
  // Changed before the sign-in, because the user in the answer is made from this record.
  account_->display_name = std::nullopt;
  ASSERT_TRUE(
      call("login",
           {{"serverUrl", cloud_.base_url()}, {"email", "me@example.com"}, {"password", "pw"}}));
  auto in = json::parse(*call("get_session", json::object()));
  EXPECT_EQ(in["logged_in"], true);
  EXPECT_EQ(in["user"]["id"], account_->id);
  EXPECT_EQ(in["user"]["display_name"], nullptr);
  EXPECT_EQ(in["server_url"], cloud_.base_url());
  ASSERT_TRUE(call("logout", json::object()));
  // After the sign-out the user is null, while the server address and device name remain. The
  // exact text also fixes the order of the members.
  EXPECT_EQ(*call("get_session", json::object()),
            R"({"device_name":"desk","logged_in":false,"server_url":")" + cloud_.base_url() +
                R"(","user":null})");
}

}  // namespace
}  // namespace parlaneo::desktop
