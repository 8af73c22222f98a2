// A host whose events can be awaited, and a client state signed in to an
// in-process fake cloud server, for the tests of the notification channel and
// the updater.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/setup.h"
#include "core/state.h"
#include "parlaneo/fake_cloud/fake_cloud.h"
#include "test_support.h"

namespace parlaneo::desktop::testing {

struct Event {
  std::string name;
  nlohmann::json payload;
};

class WaitingHost final : public AppHost {
 public:
  explicit WaitingHost(std::filesystem::path data) : data_(std::move(data)) {}

  std::expected<void, std::string> deliver_event(std::string_view name, std::string payload,
                                                 std::string) override {
    if (on_deliver) on_deliver(name);
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), nlohmann::json::parse(payload)});
    }
    changed_.notify_all();
    return {};
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() override { return data_; }

  // Runs inside the emission, before the event is recorded (set while no
  // event can be emitted).
  std::function<void(std::string_view)> on_deliver;

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> events_named(const std::string& name) {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits until `ready` holds for the events so far.
  bool wait(const std::function<bool(const std::vector<Event>&)>& ready,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ready(events_); });
  }
  // Waits until `count` events of that name were emitted.
  bool wait_count(const std::string& name, std::size_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait(
        [&](const std::vector<Event>& events) {
          std::size_t n = 0;
          for (auto& e : events) n += e.name == name;
          return n >= count;
        },
        timeout);
  }

 private:
  std::filesystem::path data_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

class SignedInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = &cloud_.add_account("me@example.com", "pw");
    auto http = create_http_client();
    ASSERT_TRUE(http);
    st_ = std::make_shared<AppState>(host_, *http,
                                     ClientConfig{cloud_.base_url(), Uuid::random_v4(), "desk"});
  }

  Session session() {
    Session s;
    s.access_token = cloud_.issue_access_token(account_->id);
    s.refresh_token = cloud_.issue_refresh_token(account_->id);
    s.user.id = *Uuid::parse(account_->id);
    s.user.email = account_->email;
    s.user.created_at = account_->created_at;
    s.user.verified = true;
    return s;
  }

  void sign_in() { block_on(st_->set_session(session())); }

  TempDir dir_;
  // Received files stay inside the test's folder.
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / ".config").string()};
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessaro-test-bus"};
  fake_cloud::FakeCloud cloud_;
  fake_cloud::FakeCloud::Account* account_ = nullptr;
  std::shared_ptr<WaitingHost> host_ = std::make_shared<WaitingHost>(dir_.path() / "data");
  AppStatePtr st_;
};

}  // namespace parlaneo::desktop::testing
