// The REST client against the fake cloud server: URLs and headers, error
// mapping, answer decoding and the one token refresh on HTTP 401.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "cloud_fixture.h"
#include "core/session_store.h"

namespace parlaneo::desktop {
namespace {

using nlohmann::json;
using testing::CloudTest;
using Fault = fake_cloud::FakeCloud::Fault;
using fake_cloud::Reply;

// Starts a request on the runtime without waiting for it.
template <class T>
std::future<T> start(awaitable<T> task) {
  // co_spawn queues the coroutine on the worker threads and returns at once, so two started
  // requests can overlap. An exception thrown inside the task comes out of the future's get().
  return asio::co_spawn(Runtime::get().workers(), std::move(task), asio::use_future);
}

// Encoding works on UTF-8 bytes, not on characters: "文" is the three bytes E6 96 87 and becomes
// three escapes with upper-case hex digits. A space becomes %20, not "+".
TEST(PercentEncodeTest, KeepsUnreservedBytesAndEncodesTheRest) {
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("a b&c/d?e=f%"), "a%20b%26c%2Fd%3Fe%3Df%25");
  EXPECT_EQ(percent_encode("文"), "%E6%96%87");
  EXPECT_EQ(percent_encode(""), "");
}

using ApiClientTest = CloudTest;

// The 401 here is made by the client itself. The empty request list proves it, because a 401 from
// the server would have left a recorded request.
TEST_F(ApiClientTest, AuthorizedCallWithoutSessionSendsNothing) {
  auto result = block_on(api_request_json(st_, Method::get, "/api/v1/devices", std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ApiError{"未登录", 401}));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(ApiClientTest, AuthorizedCallCarriesBearerAndSortedJsonBody) {
  Session s = session_of(*account_);
  block_on(st_->set_session(s));
  cloud_.route("POST", "/api/v1/echo", [](const auto&) { return Reply::json(200, "[1]"); });
  // The keys are given out of order on purpose. nlohmann's json keeps object members sorted by
  // key, at inner levels too, so "alpha" is sent before "zeta" and "b" before "y", and the body
  // can be compared as exact text.
  json body = {{"zeta", 1}, {"alpha", {{"y", nullptr}, {"b", "文"}}}};
  auto result = block_on(api_request_json(st_, Method::post, "/api/v1/echo", body));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, json::array({1}));
  auto reqs = api_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"alpha":{"b":"文","y":null},"zeta":1})");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + s.access_token);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");

  // Without this reset the list would still hold the POST, and the size check below would count
  // two requests.
  cloud_.clear_requests();
  cloud_.route("GET", "/api/v1/plain", [](const auto&) { return Reply::json(200, "{}"); });
  ASSERT_TRUE(block_on(api_request_json(st_, Method::get, "/api/v1/plain", std::nullopt)));
  reqs = api_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "");
  // header() gives an optional, so this checks that the header is absent, not that it is empty. A
  // request without a body must not announce a content type.
  EXPECT_FALSE(reqs[0].header("Content-Type"));
}

// Rule under test: a string in the top-level "error" member is passed on as it is, even when
// empty. A body without such a string gives the fixed text "请求失败". The HTTP status is kept in both
// cases, and a 302 counts as an error like a 4xx or 5xx.
TEST_F(ApiClientTest, ErrorAnswersGiveTheServerTextOrRequestFailed) {
  block_on(st_->set_session(session_of(*account_)));
  struct Case {
    unsigned status;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {500, R"({"error":"磁盘已满"})", "磁盘已满"},
      {404, R"({"error":""})", ""},
      {409, R"({"error":5})", "请求失败"},
      {409, R"({"error":{"text":"x"}})", "请求失败"},
      {500, "<html>oops</html>", "请求失败"},
      {502, "", "请求失败"},
      {400, R"(["error"])", "请求失败"},
      {400, R"({"detail":"x"})", "请求失败"},
      {302, R"({"error":"moved"})", "moved"},
  };
  for (const auto& c : cases) {
    cloud_.clear_faults();
    cloud_.inject("GET", "/api/v1/devices", Fault{Fault::status_plain, c.status, c.body});
    auto result = block_on(api_request_json(st_, Method::get, "/api/v1/devices", std::nullopt));
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error(), (ApiError{c.message, static_cast<std::uint16_t>(c.status)}))
        << c.body;
  }
}

// A 2xx status alone is not success, since the body must also decode. "null" is valid JSON but no
// device list, so the two request functions part there, while "[] []" fails in both because of the
// text after the first value.
TEST_F(ApiClientTest, SuccessAnswersThatDoNotDecodeAreNetworkErrors) {
  block_on(st_->set_session(session_of(*account_)));
  const ApiError decode_error{"网络错误：error decoding response body", 0};
  struct Case {
    std::string body;
    bool json_ok;     // api_request_json
    bool devices_ok;  // api_request_device_list
  };
  const std::vector<Case> cases = {
      {"", false, false},
      {"null", true, false},
      {" [] \n", true, true},
      {"[] []", false, false},
      {"{\"a\":1", false, false},
      {"\"text\"", true, false},
      {"{\"devices\":[]}", true, false},
  };
  for (const auto& c : cases) {
    cloud_.clear_faults();
    // The trailing 2 makes the fault last for two requests, one for each of the two calls below.
    // With fewer, the second call would reach the ordinary device route and not see this case's
    // body.
    cloud_.inject("GET", "/api/v1/devices", Fault{Fault::status_plain, 200, c.body, {}, 2});
    auto as_json = block_on(api_request_json(st_, Method::get, "/api/v1/devices", std::nullopt));
    auto as_list =
        block_on(api_request_device_list(st_, Method::get, "/api/v1/devices", std::nullopt));
    EXPECT_EQ(as_json.has_value(), c.json_ok) << c.body;
    // The second condition matters when the expectation above has failed: reading error() from an
    // expected that holds a value is undefined behaviour.
    if (!c.json_ok && !as_json) {
      EXPECT_EQ(as_json.error(), decode_error);
    }
    EXPECT_EQ(as_list.has_value(), c.devices_ok) << c.body;
    if (!c.devices_ok && !as_list) {
      EXPECT_EQ(as_list.error(), decode_error);
    }
  }
  cloud_.clear_faults();
  // An empty 204 is a decoding error as well, because api_request_json needs a JSON value and an
  // empty body holds none.
  cloud_.inject("GET", "/api/v1/devices", Fault{Fault::empty_2xx, 204});
  auto empty = block_on(api_request_json(st_, Method::get, "/api/v1/devices", std::nullopt));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), decode_error);
}

TEST_F(ApiClientTest, BaseUrlIsUsedAsWritten) {
  // A trailing "/" doubles the slash; an empty base cannot be built and sends nothing.
  (void)block_on(public_request_json(st_->http, cloud_.base_url() + "/", Method::post,
                                     "/api/v1/auth/logout", json{{"refresh_token", "x"}}));
  auto reqs = cloud_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Base and path are joined as plain text: a base ending in "/" plus "/api/v1/auth/logout" gives
  // a target that starts with two slashes.
  EXPECT_EQ(reqs[0].target, "//api/v1/auth/logout");
  EXPECT_FALSE(reqs[0].header("Authorization"));

  cloud_.clear_requests();
  auto empty = block_on(public_request_json(st_->http, "", Method::post, "/api/v1/auth/logout",
                                            json{{"refresh_token", "x"}}));
  ASSERT_FALSE(empty);
  // Status 0 marks a failure that is not an error answer of the server, so callers can tell it
  // from an HTTP status such as 401.
  EXPECT_EQ(empty.error(), (ApiError{"网络错误：builder error", 0}));
  EXPECT_TRUE(cloud_.requests().empty());
}

// The public request is used here because it needs no session, so the token refresh plays no part.
// The error text names the full URL, base and path together.
TEST_F(ApiClientTest, DroppedConnectionIsASendError) {
  cloud_.inject("POST", "/api/v1/auth/logout", Fault{Fault::drop});
  auto result = block_on(public_request_json(st_->http, cloud_.base_url(), Method::post,
                                             "/api/v1/auth/logout", std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ApiError{"网络错误：error sending request for url (" +
                                          cloud_.base_url() + "/api/v1/auth/logout)",
                                      0}));
}

TEST_F(ApiClientTest, ExpiredAccessTokenIsRefreshedOnceAndTheRequestResent) {
  Session old = session_of(*account_);
  // The certificate is set so that the check near the end has something to lose: a refresh that
  // replaced the whole session by the server's answer would drop it.
  old.device_cert =
      DeviceCert{{device_id_.to_string(), account_->id, "desk", std::string(64, 'a'), 1700000000},
                 std::string(128, 'b')};
  block_on(st_->set_session(old));
  // The order matters. The session already holds its access token when the server expires it, so
  // the first request goes out with a token that looks good to the client and is answered with
  // 401.
  cloud_.expire_access_tokens();

  auto result = block_on(call_list());
  ASSERT_TRUE(result) << result.error().message;

  auto reqs = api_requests();
  // The three requests are the call with the old token, the refresh, and the same call again with
  // the new token. The assertion also keeps the index accesses below in range.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/v1/devices");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + old.access_token);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/api/v1/auth/refresh");
  EXPECT_EQ(reqs[1].body, R"({"refresh_token":")" + old.refresh_token + R"("})");
  EXPECT_FALSE(reqs[1].header("Authorization"));
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");

  // The snapshot is taken after the call, so it shows what the refresh put into the state. The
  // resent request must carry this token, not the one read before the refresh.
  auto now = block_on(st_->get_session_snapshot());
  ASSERT_TRUE(now);
  EXPECT_NE(now->access_token, old.access_token);
  EXPECT_NE(now->refresh_token, old.refresh_token);
  EXPECT_EQ(reqs[2].target, "/api/v1/devices");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer " + now->access_token);
  // The refresh answer carries no CA key and certificate: the old ones stay.
  EXPECT_EQ(now->ca_pub, old.ca_pub);
  EXPECT_EQ(now->device_cert, old.device_cert);
  // A remembered session is stored again; no event.
  EXPECT_EQ(restore_session(data()), now);
  EXPECT_TRUE(host_->events().empty());
}

TEST_F(ApiClientTest, SecondUnauthorizedAnswerIsReturnedWithoutAnotherRefresh) {
  block_on(st_->set_session(session_of(*account_)));
  // The fault lasts for two requests, the first try and the resend. The refresh between them is
  // left alone and succeeds, so the second 401 meets a fresh token and its text "nope" goes to the
  // caller.
  cloud_.inject("GET", "/api/v1/devices", Fault{Fault::status_with_error, 401, "nope", {}, 2});
  auto result = block_on(call_list());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ApiError{"nope", 401}));
  int refreshes = 0;
  // Each comparison adds 0 or 1. A result of 2 or more would mean that the client refreshes again
  // after a second 401.
  for (auto& r : api_requests()) refreshes += r.path == "/api/v1/auth/refresh";
  EXPECT_EQ(refreshes, 1);
  // Only a failed refresh signs the user out. A 401 that remains after a good refresh leaves the
  // session in place.
  EXPECT_TRUE(block_on(st_->get_session_snapshot()));
}

TEST_F(ApiClientTest, UnrememberedSessionIsNotStoredByARefresh) {
  block_on(st_->set_session(session_of(*account_), /*remembered=*/false));
  cloud_.expire_access_tokens();
  ASSERT_TRUE(block_on(call_list()));
  // The refresh renewed the tokens in memory, as the successful call shows, but a session the user
  // chose not to keep must leave no file behind.
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_FALSE(restore_session(data()));
}

// Every way a refresh can fail signs the user out the same way.
TEST_F(ApiClientTest, FailedRefreshClearsTheSessionEverywhereAndEmitsAuthExpired) {
  // A case without a fault stands for a refusal by the server itself: the refresh tokens are
  // revoked instead of a fault being injected.
  const std::vector<std::pair<std::string, std::optional<Fault>>> cases = {
      {"refresh token rejected", std::nullopt},
      {"server error", Fault{Fault::status_with_error, 500, "down"}},
      {"empty answer", Fault{Fault::empty_2xx, 200}},
      {"dropped connection", Fault{Fault::drop}},
  };
  for (const auto& [name, fault] : cases) {
    SCOPED_TRACE(name);
    cloud_.clear_faults();
    // The previous round ended signed out, so each round gets a fresh state. The fixture's st_ is
    // pointed at it because call_list() takes no state argument.
    auto st = make_state(cloud_.base_url());
    st_ = st;
    // The host is shared by all rounds and keeps the earlier events, so the new one is counted
    // from here.
    auto host_events_before = host_->events().size();
    Session s = session_of(*account_);
    block_on(st->set_session(s));
    // The file is written by hand so that the later check that it is gone has something to remove.
    ASSERT_TRUE(save_session(data(), s));
    cloud_.expire_access_tokens();
    if (fault) {
      cloud_.inject("POST", "/api/v1/auth/refresh", *fault);
    } else {
      cloud_.revoke_refresh_tokens();
    }
    // Both generation counters are read before the failing call and compared after it: signing out
    // through a failed refresh must not change them.
    const auto ws = st->ws_generation.load();
    const auto lan = st->lan_generation.load();

    auto result = block_on(call_list());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (ApiError{"登录已过期，请重新登录", 401}));
    EXPECT_FALSE(block_on(st->get_session_snapshot()));
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    auto events = host_->events();
    ASSERT_EQ(events.size(), host_events_before + 1);
    EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"auth-expired", "null"}));
    EXPECT_EQ(st->ws_generation.load(), ws);
    EXPECT_EQ(st->lan_generation.load(), lan);

    // Signed out now: the next call sends nothing.
    cloud_.clear_requests();
    auto after = block_on(call_list());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), (ApiError{"未登录", 401}));
    EXPECT_TRUE(api_requests().empty());
  }
}

// Both calls send the stale token and get a 401, and each then refreshes once. The refreshes must
// run in turn: if both read the same refresh token, the server would reject the second use and the
// session would be lost.
TEST_F(ApiClientTest, ConcurrentUnauthorizedCallsRefreshOneAfterTheOther) {
  Session s = session_of(*account_);
  // Only the access token is spoiled. The refresh token stays valid, so the first refresh can
  // succeed.
  s.access_token = "stale";
  block_on(st_->set_session(s));
  // Both first requests are held at the server long enough to meet the stale token.
  cloud_.inject("GET", "/api/v1/devices",
                Fault{Fault::slow, 0, {}, std::chrono::milliseconds(500), 2});
  auto a = start(call_list());
  auto b = start(call_list());
  // Both futures are collected before the first assertion, since a failed ASSERT leaves the test
  // at once and the other request would still be running.
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().message;
  ASSERT_TRUE(rb) << rb.error().message;

  std::vector<std::string> refresh_bodies;
  for (auto& r : api_requests()) {
    if (r.path == "/api/v1/auth/refresh") refresh_bodies.push_back(r.body);
  }
  // The second refresh uses the token the first one stored (the server takes
  // each refresh token once, so an old one would have signed the user out).
  ASSERT_EQ(refresh_bodies.size(), 2u);
  // The first refresh carries the token the session began with; a different second body shows that
  // the session was read again after the first refresh ended.
  EXPECT_EQ(refresh_bodies[0], R"({"refresh_token":")" + s.refresh_token + R"("})");
  EXPECT_NE(refresh_bodies[1], refresh_bodies[0]);
  EXPECT_TRUE(host_->events().empty());
  EXPECT_TRUE(block_on(st_->get_session_snapshot()));
}

// Having no session is not the same as losing one: the refresh reports failure but sends no
// auth-expired event.
TEST_F(ApiClientTest, RefreshWithoutSessionDoesNothing) {
  EXPECT_FALSE(block_on(refresh_tokens(st_)));
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(host_->events().empty());
}

TEST_F(ApiClientTest, ByteRequestsCarryTheirBytesAndTheBearer) {
  cloud_.route("PUT", "/api/v1/files/{id}/chunk", [](const auto&) { return Reply::json(204, ""); });
  // The explicit length is needed. Built from the literal alone, the string would end at the
  // leading zero byte and be empty.
  std::string bytes("\0\x01\xff", 3);
  auto result =
      block_on(send_bytes_request(st_, Method::put, "/api/v1/files/f1/chunk", "tok", bytes));
  ASSERT_TRUE(result) << result.error().message;
  // This function hands back the response itself without decoding it, so an empty 204 is a success
  // here, unlike in api_request_json. The token comes from the argument; no session is set in this
  // test.
  EXPECT_EQ(result->status(), 204u);
  auto reqs = api_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, bytes);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/octet-stream");
}

// ---- Decoders ---------------------------------------------------------------

TEST(DeviceListTest, ReadingRules) {
  const std::string a =
      R"({"id":"0191D1E2-AAAA-4BBB-8CCC-0123456789AB","name":"桌面","platform":"linux",)"
      R"("online":true,"is_current":false,"last_seen_at":"2026-01-02","created_at":"2026-01-01"})";
  const std::string written_a =
      R"({"id":"0191d1e2-aaaa-4bbb-8ccc-0123456789ab","name":"桌面","platform":"linux",)"
      R"("online":true,"is_current":false,"last_seen_at":"2026-01-02","created_at":"2026-01-01"})";
  struct Case {
    std::string body;
    std::optional<std::string> written;  // nothing: decoding fails
  };
  // Accepted: objects with members in any order, unknown members, a missing last_seen_at, and
  // arrays with all seven values in field order. Refused: a six-value array, a missing or repeated
  // member, a wrong type such as 1 for a boolean, and text after the list. Ids in upper case, in
  // braces or with the urn prefix are accepted too.
  const std::vector<Case> cases = {
      {"[]", "[]"},
      {"[" + a + "]", "[" + written_a + "]"},
      {R"([{"created_at":"c","is_current":true,"online":false,"platform":"ios","name":"n",)"
       R"("id":"{0191d1e2-aaaa-4bbb-8ccc-0123456789ab}","version":[1,{"x":2}]}])",
       R"([{"id":"0191d1e2-aaaa-4bbb-8ccc-0123456789ab","name":"n","platform":"ios",)"
       R"("online":false,"is_current":true,"last_seen_at":null,"created_at":"c"}])"},
      {R"([["urn:uuid:0191d1e2-aaaa-4bbb-8ccc-0123456789ab","n","p",true,true,null,"c"]])",
       R"([{"id":"0191d1e2-aaaa-4bbb-8ccc-0123456789ab","name":"n","platform":"p",)"
       R"("online":true,"is_current":true,"last_seen_at":null,"created_at":"c"}])"},
      {R"([["0191d1e2aaaa4bbb8ccc0123456789ab","n","p",true,true,"c"]])", std::nullopt},
      {R"([{"id":"0191d1e2-aaaa-4bbb-8ccc-0123456789ab","name":"n","platform":"p","online":true,"created_at":"c"}])",
       std::nullopt},
      {R"([{"id":"0191d1e2-aaaa-4bbb-8ccc-0123456789ab","name":"n","platform":"p","online":1,"is_current":true,"created_at":"c"}])",
       std::nullopt},
      {R"([{"id":"0191d1e2-aaaa-4bbb-8ccc-0123456789ab","name":null,"platform":"p","online":true,"is_current":true,"created_at":"c"}])",
       std::nullopt},
      {R"([{"id":"not-a-uuid","name":"n","platform":"p","online":true,"is_current":true,"created_at":"c"}])",
       std::nullopt},
      {R"([{"id":"0191d1e2-aaaa-4bbb-8ccc-0123456789ab","name":"n","name":"m","platform":"p","online":true,"is_current":true,"created_at":"c"}])",
       std::nullopt},
      {R"([{"id":"0191d1e2-aaaa-4bbb-8ccc-0123456789ab","name":"n","platform":"p","online":true,"is_current":true,"last_seen_at":5,"created_at":"c"}])",
       std::nullopt},
      {"{\"devices\":[]}", std::nullopt},
      {"null", std::nullopt},
      {"[] x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto devices = parse_device_list(c.body);
    if (!c.written) {
      EXPECT_FALSE(devices) << c.body;
      continue;
    }
    ASSERT_TRUE(devices) << c.body << ": " << devices.error();
    // Comparing the written text checks reader and writer together: ids come out in lower case
    // with hyphens, members in one fixed order, unknown members are gone and a missing
    // last_seen_at is written as null.
    EXPECT_EQ(write_device_list(*devices), *c.written);
  }
}

TEST(UploadStatusTest, ReadingRules) {
  struct Case {
    std::string body;
    std::optional<UploadStatusC> expected;
  };
  // uploaded_bytes takes the whole unsigned 64-bit range, but 1.0 and 1e3 are refused although
  // their values are whole. "quick" may be left out and is then false, yet null is an error. A
  // missing range is an object or a [start, end] pair, and a repeated key fails even when both
  // values agree.
  const std::vector<Case> cases = {
      {R"({"file_id":"f","uploaded_bytes":0,"missing":[]})", UploadStatusC{"f", 0, false, {}}},
      {R"({"missing":[{"end":10,"start":0},[20,30]],"quick":true,"uploaded_bytes":18446744073709551615,"file_id":"f","x":null})",
       UploadStatusC{"f", 18446744073709551615ULL, true, {{0, 10}, {20, 30}}}},
      {R"({"file_id":"f","uploaded_bytes":-1,"missing":[]})", std::nullopt},
      {R"({"file_id":"f","uploaded_bytes":1.0,"missing":[]})", std::nullopt},
      {R"({"file_id":"f","uploaded_bytes":1e3,"missing":[]})", std::nullopt},
      {R"({"file_id":"f","uploaded_bytes":1})", std::nullopt},
      {R"({"uploaded_bytes":1,"missing":[]})", std::nullopt},
      {R"({"file_id":"f","missing":[]})", std::nullopt},
      {R"({"file_id":"f","uploaded_bytes":1,"missing":[],"quick":null})", std::nullopt},
      {R"({"file_id":"f","file_id":"g","uploaded_bytes":1,"missing":[]})", std::nullopt},
      {R"({"file_id":"f","uploaded_bytes":1,"missing":[{"start":-1,"end":2}]})", std::nullopt},
      {R"({"file_id":"f","uploaded_bytes":1,"missing":[{"start":1,"start":1,"end":2}]})",
       std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto status = parse_upload_status(c.body);
    if (!c.expected) {
      EXPECT_FALSE(status) << c.body;
    } else {
      ASSERT_TRUE(status) << c.body << ": " << status.error();
      EXPECT_EQ(*status, *c.expected);
    }
  }
}

}  // namespace
}  // namespace parlaneo::desktop
