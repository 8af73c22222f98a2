// The fake server spoken to by the program's own HTTP client: pooled
// keep-alive connections, a refused sign-in, and a dropped connection seen as
// a transport failure.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "parlaneo/fake_cloud/fake_cloud.h"
#include "parlaneo/net/http.h"

namespace parlaneo::fake_cloud {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// Fixture that plays both ends of a conversation in one process: `send` turns its arguments into a
// request to `cloud`, spawns the client's coroutine on `ioc` and drives that context on the test's
// own thread. The requests of one test go through the same `client`, so a connection kept alive by
// one of them can serve the next.
class NetClientTest : public ::testing::Test {
 protected:
  // Blocks until the request is over. An HTTP refusal such as 401 is still a value with its
  // status; the error side is for requests that got no answer at all.
  std::expected<net::Response, net::TransportError> send(net::Method method, std::string path,
                                                         std::optional<Json> body = {},
                                                         std::optional<std::string> bearer = {}) {
    net::Request request;
    request.method = method;
    request.url = cloud.base_url() + path;
    if (bearer) request.headers.add("Authorization", "Bearer " + *bearer);
    if (body) {
      request.headers.add("Content-Type", "application/json");
      request.body = body->dump();
    }
    // The context stops once the request before has left it without work, as it may
    // when nothing of that request is still queued: each request runs it afresh.
    ioc.restart();
    auto future = asio::co_spawn(ioc, client.request(std::move(request)), asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one();
    return future.get();
  }

  FakeCloud cloud;
  asio::io_context ioc;
  // Declared last and so destroyed first, before the context whose executor it holds and before
  // the server.
  net::HttpClient client{ioc.get_executor()};
};

TEST_F(NetClientTest, SignInThenDeviceListOverPooledConnections) {
  auto& account = cloud.add_account("ann@example.com", "secret");
  Json device{{"id", "0f1e2d3c-4b5a-4968-8778-695a4b3c2d1e"},
              {"name", "Desk"},
              {"platform", "linux"},
              {"pub_key", nullptr}};
  auto refused = send(net::Method::post, "/api/v1/auth/login",
                      Json{{"device", device}, {"email", "ann@example.com"}, {"password", "x"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_TRUE(Json::parse(refused->body).at("error").is_string());

  auto signed_in = send(net::Method::post, "/api/v1/auth/login",
                        Json{{"device", device}, {"email", "ann@example.com"}, {"password", "secret"}});
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 200u) << signed_in->body;
  auto pair = Json::parse(signed_in->body);
  EXPECT_EQ(pair.at("user").at("id"), account.id);

  auto devices = send(net::Method::get, "/api/v1/devices", std::nullopt,
                      pair.at("access_token").get<std::string>());
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->status, 200u);
  EXPECT_EQ(Json::parse(devices->body).at(0).at("is_current"), true);
  // The refused sign-in counts too: two logins and one device list make 3.
  EXPECT_EQ(cloud.requests().size(), 3u);
}

TEST_F(NetClientTest, DroppedConnectionIsATransportFailure) {
  // The fault must be in place before the request is sent. It decides the outcome here: a refusal
  // of the token "r" would come back as a status, which `send` returns as a value, and the next
  // assertion would fail.
  cloud.inject("POST", "/api/v1/auth/refresh", {.kind = FakeCloud::Fault::drop});
  auto answer = send(net::Method::post, "/api/v1/auth/refresh", Json{{"refresh_token", "r"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, net::ErrorKind::request);
}

}  // namespace
}  // namespace parlaneo::fake_cloud
