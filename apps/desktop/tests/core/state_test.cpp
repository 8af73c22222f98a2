#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/starters.h"
#include "core/state.h"
#include "test_support.h"

namespace parlaneo::desktop {
namespace {

Session make_session(std::string access) {
  Session s;
  s.access_token = std::move(access);
  s.refresh_token = "r";
  s.user.email = "a@example.com";
  return s;
}

AppStatePtr make_state() {
  ClientConfig config{"http://127.0.0.1:8080", Uuid::random_v4(), "box"};
  return std::make_shared<AppState>(nullptr, nullptr, config);
}

TEST(AppStateTest, SessionStartsEmptyAndIsReplacedWhole) {
  auto st = make_state();
  EXPECT_FALSE(block_on(st->get_session_snapshot()).has_value());
  block_on(st->set_session(make_session("one")));
  EXPECT_EQ(block_on(st->get_session_snapshot())->access_token, "one");
  block_on(st->set_session(std::nullopt));
  EXPECT_FALSE(block_on(st->get_session_snapshot()).has_value());
}

TEST(AppStateTest, SnapshotWaitsForTheHolderOfTheSessionLock) {
  auto st = make_state();
  block_on(st->set_session(make_session("old")));
  // A holder renews the session while a reader asks for it: whenever the
  // reader gets in, it must see the value as the holder left it.
  std::promise<void> locked;
  auto holder = asio::co_spawn(
      Runtime::get().workers(),
      [](AppStatePtr st, std::promise<void>& locked) -> awaitable<void> {
        auto guard = co_await st->lock_session();
        locked.set_value();
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
        *guard = make_session("renewed");
      }(st, locked),
      asio::use_future);
  locked.get_future().wait();
  EXPECT_EQ(block_on(st->get_session_snapshot())->access_token, "renewed");
  holder.get();
}

TEST(AppStateTest, AsyncMutexSerialisesManyTasks) {
  AsyncMutex mutex;
  int counter = 0;
  constexpr int kTasks = 200;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i) {
    done.push_back(asio::co_spawn(
        Runtime::get().workers(),
        [&]() -> awaitable<void> {
          auto lock = co_await mutex.lock();
          int seen = counter;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          counter = seen + 1;
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(counter, kTasks);
}

TEST(AppStateTest, ConfigurationOnlyServerUrlChanges) {
  auto st = make_state();
  auto before = st->config_snapshot();
  st->set_server_url("https://cloud.example");
  auto after = st->config_snapshot();
  EXPECT_EQ(after.server_url, "https://cloud.example");
  EXPECT_EQ(after.device_id, before.device_id);
  EXPECT_EQ(after.device_name, before.device_name);
  EXPECT_EQ(st->server_url_snapshot(), "https://cloud.example");
}

TEST(AppStateTest, LanPartKeepsIdentityPeersAndReceipts) {
  auto st = make_state();
  auto [none, no_ca] = st->direct_identity();
  EXPECT_FALSE(none);
  EXPECT_FALSE(no_ca);

  DirectIdentity id;
  id.cert.body.device_id = "d";
  st->set_direct_identity(id, "ca");
  auto [got, ca] = st->direct_identity();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->cert.body.device_id, "d");
  EXPECT_EQ(ca, "ca");

  PeerAddr addr(boost::asio::ip::make_address("127.0.0.1"), 4000);
  st->set_lan_peer("p", addr);
  st->remove_lan_peer("unknown");
  EXPECT_EQ(st->with_lan_peers([](const auto& peers) { return peers.size(); }), 1u);
  st->remove_lan_peer("p");
  EXPECT_EQ(st->with_lan_peers([](const auto& peers) { return peers.size(); }), 0u);

  st->record_direct_received("aa", "/x/a");
  st->record_direct_received("bb", "/x/b");
  st->merge_direct_received({{"aa", "/y/a"}, {"cc", "/y/c"}});
  auto snapshot = st->direct_received_snapshot();
  EXPECT_EQ(snapshot.size(), 3u);
  EXPECT_EQ(snapshot["aa"], "/y/a");
  EXPECT_EQ(snapshot["bb"], "/x/b");
  EXPECT_EQ(st->find_direct_received("cc"), "/y/c");
  EXPECT_FALSE(st->find_direct_received("dd"));
}

// The receipts in memory against a plain map of the same calls: records
// beyond the first layer's bound (settled off the LAN lock), a start's merge
// that keeps what memory holds, and one that replaces it.
TEST(AppStateTest, DirectReceiptsAreKeptAcrossSettling) {
  auto st = make_state();
  std::map<std::string, std::string> model;
  auto sha = [](int n) { return fmt::format("{:064x}", n); };
  for (int n = 0; n < 9000; ++n) {
    // Every third reception is a newer path of an earlier file.
    const int key = n % 3 == 2 ? n / 2 : n;
    const std::string path = "/r/" + std::to_string(n);
    st->record_direct_received(sha(key), path);
    model.insert_or_assign(sha(key), path);
    ASSERT_EQ(st->find_direct_received(sha(key)), path) << n;
  }
  std::map<std::string, std::string> loaded;
  for (int n = 8000; n < 12000; ++n) loaded.emplace(sha(n), "/loaded");
  st->add_missing_direct_received(loaded);
  for (const auto& [key, path] : loaded) model.emplace(key, path);
  EXPECT_EQ(st->direct_received_snapshot(), model);
  st->merge_direct_received({{sha(1), "/merged"}, {sha(20000), "/merged"}});
  model[sha(1)] = model[sha(20000)] = "/merged";
  EXPECT_EQ(st->direct_received_snapshot(), model);
  for (const auto& [key, path] : model) ASSERT_EQ(st->find_direct_received(key), path);
}

// A receipt is found from the moment it is recorded, while other threads'
// receptions settle the layers under it.
TEST(AppStateTest, DirectReceiptIsFoundWhileLayersSettle) {
  auto st = make_state();
  constexpr int kWriters = 4;
  constexpr int kEach = 6000;
  std::vector<std::thread> writers;
  std::atomic<int> missing{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < kEach; ++n) {
        const std::string key = fmt::format("{:032x}{:032x}", w, n);
        st->record_direct_received(key, "/p");
        if (!st->find_direct_received(key)) ++missing;
        // An earlier one of this thread, perhaps being settled now.
        if (!st->find_direct_received(fmt::format("{:032x}{:032x}", w, n / 2))) ++missing;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(st->direct_received_snapshot().size(), std::size_t{kWriters * kEach});
}

// Detached tasks hold their own reference to the state; the test waits until
// they have let go, so that none still runs while the process ends.
void wait_for_tasks_to_end(const AppStatePtr& st) {
  for (int i = 0; i < 5000 && st.use_count() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(st.use_count(), 1);
}

TEST(StartersTest, LanServiceIsSkippedWithoutIdentityOrCaKey) {
  auto st = make_state();
  start_lan_service(st);
  EXPECT_EQ(st->lan_generation.load(), 0u);

  st->set_direct_identity(DirectIdentity{}, std::nullopt);
  start_lan_service(st);
  EXPECT_EQ(st->lan_generation.load(), 0u);

  // A start with both (which really runs the service) is tested inside a
  // private network namespace with the LAN service itself.
}

TEST(StartersTest, EveryWebSocketStartMovesTheGeneration) {
  auto st = make_state();
  start_ws_task(st);
  start_ws_task(st);
  EXPECT_EQ(st->ws_generation.load(), 2u);
  // Without a session both managers end at their first step.
  wait_for_tasks_to_end(st);
}

TEST(StartersTest, DownloadKeysAreUniquePerKindAndId) {
  auto st = make_state();
  EXPECT_TRUE(st->begin_download("file:1"));
  EXPECT_FALSE(st->begin_download("file:1"));
  EXPECT_TRUE(st->begin_download("transfer:1"));
  st->finish_download("file:1");
  st->finish_download("file:unknown");
  EXPECT_TRUE(st->begin_download("file:1"));
}

}  // namespace
}  // namespace parlaneo::desktop
