// A client state wired to an in-process fake cloud server, with a host that
// records events, for tests of the REST client and the commands.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "cloud/commands.h"
#include "core/setup.h"
#include "parlaneo/fake_cloud/fake_cloud.h"
#include "test_support.h"

namespace parlaneo::desktop::testing {

using Recorded = fake_cloud::FakeCloud::RecordedRequest;

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = &cloud_.add_account("me@example.com", "pw");
    st_ = make_state(cloud_.base_url());
  }

  AppStatePtr make_state(std::string server_url) {
    auto http = create_http_client();
    EXPECT_TRUE(http);
    return std::make_shared<AppState>(host_, http ? *http : nullptr,
                                      ClientConfig{std::move(server_url), device_id_, "desk"});
  }

  // A session of the account with fresh tokens from the server.
  Session session_of(const fake_cloud::FakeCloud::Account& account) {
    Session s;
    s.access_token = cloud_.issue_access_token(account.id);
    s.refresh_token = cloud_.issue_refresh_token(account.id);
    s.user.id = *Uuid::parse(account.id);
    s.user.email = account.email;
    s.user.created_at = account.created_at;
    s.user.verified = account.verified;
    s.ca_pub = account.ca_pub_hex;
    return s;
  }

  // Invokes a command through the dispatcher and waits for its answer.
  std::expected<std::string, std::string> call(const std::string& cmd, nlohmann::json args,
                                               bool raw_bytes = false) {
    auto answer = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto future = answer->get_future();
    const bool taken =
        invoke_handler(st_, host_, Invocation{cmd, std::move(args), raw_bytes},
                       [answer](auto result) { answer->set_value(std::move(result)); });
    if (!taken) return std::unexpected("not taken: " + cmd);
    return future.get();
  }

  // The device list request with the current state.
  awaitable<ApiResult<nlohmann::json>> call_list() {
    return api_request_json(st_, Method::get, "/api/v1/devices", std::nullopt);
  }

  // Requests to the REST API, in arrival order (other channels left out).
  std::vector<Recorded> api_requests() const {
    std::vector<Recorded> out;
    for (auto& r : cloud_.requests()) {
      if (r.path.starts_with("/api/")) out.push_back(r);
    }
    return out;
  }

  std::filesystem::path data() const { return dir_.path(); }
  std::filesystem::path session_file() const { return dir_.path() / "session.json"; }

  // No Secret Service: the session store works on "session.json" alone.
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessaro-test-bus"};
  TempDir dir_;
  // Known folders (Downloads above all) stay inside the test's folder.
  ScopedEnv home_env_{"HOME", (dir_.path() / "home").string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (dir_.path() / "home" / ".config").string()};
  fake_cloud::FakeCloud cloud_;
  fake_cloud::FakeCloud::Account* account_ = nullptr;
  Uuid device_id_ = Uuid::random_v4();
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>(dir_.path());
  AppStatePtr st_;
};

}  // namespace parlaneo::desktop::testing
