// The notification channel against the fake cloud server: pushed messages
// become events, downloads and acknowledgements; the manager reconnects with
// back-off, stops when its generation ends or no session is left, and never
// shows the access token.
#include "notify/ws.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>

#include "core/logging.h"
#include "ws_support.h"

namespace parlaneo::desktop {
namespace {

using namespace std::chrono_literals;
using fake_cloud::FakeCloud;
using nlohmann::json;
using testing::Event;

TEST(WsChannelUrl, Rules) {
  const struct {
    const char* server;
    const char* token;
    const char* url;
  } cases[] = {
      {"http://127.0.0.1:8080", "tok", "ws://127.0.0.1:8080/ws?token=tok"},
      {"https://cloud.example.com///", "tok", "wss://cloud.example.com/ws?token=tok"},
      {"https://a.example/p?next=http://b.example/", "t",
       "wss://a.example/p?next=ws://b.example/ws?token=t"},
      {"http://a/x/https://b", "t", "ws://a/x/wss://b/ws?token=t"},
      {"HTTP://a.example", "t", "HTTP://a.example/ws?token=t"},
      {"a.example", "t", "a.example/ws?token=t"},
      {"http://a", "a&b+c=d/e%20", "ws://a/ws?token=a&b+c=d/e%20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws_channel_url(c.server, c.token), c.url) << c.server;
  }
}

// Fixture for running the real manager against the fake server. A test normally signs in, starts a
// manager, waits for the channel, acts, then ends the generation and waits for the future. That
// last wait matters: the manager runs on worker threads and may call hooks that refer to the
// test's local variables.
class WsTest : public testing::SignedInTest {
 protected:
  // Starts a manager of a new generation with short waits.
  std::future<void> start_manager(WsTimings timings = fast()) {
    // fetch_add returns the value before the addition, so one is added again to get the number now
    // stored. The manager is given exactly the current generation; any later increment makes it
    // outdated.
    generation_ = st_->ws_generation.fetch_add(1) + 1;
    // The strand keeps the manager's handlers from running at the same time, although the
    // runtime's workers may be several threads.
    auto strand = asio::make_strand(Runtime::get().workers());
    // With use_future the coroutine's end makes the future ready, which is how the tests see that
    // the manager has returned. Dropping this future does not wait for the coroutine, so the tests
    // wait explicitly.
    return asio::co_spawn(strand, run_ws_manager(st_, generation_, std::move(timings)),
                          asio::use_future);
  }

  // Shortens only the retry waits, so that reconnecting takes milliseconds. The other timings keep
  // their defaults unless a test sets them.
  static WsTimings fast() {
    WsTimings t;
    t.retry_initial = 20ms;
    t.retry_max = 160ms;
    return t;
  }

  // Waits for the n-th "ws-status" true and the n-th channel on the server.
  void wait_connected(std::size_t n = 1) {
    // Both sides are awaited, because the client's event and the server's record of the channel
    // can appear in either order. An ASSERT in this helper returns from the helper only, and the
    // calling test goes on.
    ASSERT_TRUE(host_->wait([&](const std::vector<Event>& events) {
      std::size_t up = 0;
      // The name is compared first, so the payload is searched for "connected" only in status
      // events. The count covers the whole event history, so n means connections since the test
      // began, not since the last call.
      for (auto& e : events) up += e.name == "ws-status" && e.payload["connected"] == true;
      return up >= n;
    }));
    // Closed channels stay in the server's list, so index n - 1 is the n-th connection ever made
    // and must still be open.
    ASSERT_TRUE(cloud_.wait_for_ws(
        [&](auto& channels) { return channels.size() >= n && channels[n - 1].open; }));
  }

  // Waits until the server got `n` messages on the latest channel.
  std::vector<std::string> wait_received(std::size_t n) {
    // Filled by the predicate on each look, so after a timeout it holds whatever had arrived. The
    // outcome of the wait is not reported; callers have to check the returned messages, which may
    // also be more than n.
    std::vector<std::string> got;
    cloud_.wait_for_ws([&](auto& channels) {
      if (channels.empty()) return false;
      got = channels.back().received;
      return got.size() >= n;
    });
    return got;
  }

  // Makes the running manager's number outdated without touching the manager itself, which has to
  // notice the change on its own. The caller waits on the future for that.
  void end_generation() { st_->ws_generation.fetch_add(1); }

  // Counts exact matches of method and path among the requests recorded so far. A result of 0 says
  // nothing about requests still to come, so the moment of the call matters.
  std::size_t requests_to(std::string_view method, std::string_view path) {
    std::size_t n = 0;
    for (auto& r : cloud_.requests()) n += r.method == method && r.path == path;
    return n;
  }

  // A transfer's content served by the server, and its acknowledgement.
  void serve_transfer(const std::string& id, const std::string& content) {
    // The content is captured by value because the handler runs later, when the caller's string
    // may be gone.
    cloud_.route("GET", "/api/v1/transfers/" + id + "/download", [content](auto&) {
      return fake_cloud::Reply{200, {{"Content-Type", "application/octet-stream"}}, content};
    });
    cloud_.route("POST", "/api/v1/transfers/" + id + "/ack",
                 [](auto&) { return fake_cloud::Reply::json(200, R"({"ok":true})"); });
  }

  // Leaves out sender_device_name, which the decoder accepts as an absent optional. Digest and
  // size are parameters because they decide whether a file received earlier can stand in for the
  // download.
  static std::string new_transfer(const std::string& id, const std::string& sha,
                                  std::uint64_t size) {
    return json_text(nlohmann::ordered_json{{"type", "new_transfer"},
                                            {"transfer_id", id},
                                            {"file_id", "f-" + id},
                                            {"file_name", "photo.jpg"},
                                            {"size", size},
                                            {"sha256", sha},
                                            {"created_at", 1700000000}});
  }

  // Number given to the manager started last; 0 until start_manager is called.
  std::uint64_t generation_ = 0;
};

// SHA-256 of "hello".
constexpr const char* kHelloSha =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Seven texts are pushed and four become events. The plain text, the pong and the transfer without
// sha256 must leave no event and must not break the channel, since the later pushes still have to
// arrive.
TEST_F(WsTest, PushedNewsBecomeEvents) {
  sign_in();
  auto manager = start_manager();
  wait_connected();
  EXPECT_EQ(host_->events().front().name, "ws-status");
  EXPECT_EQ(host_->events().front().payload, json({{"connected", true}}));
  // Tokens go in the query only.
  auto upgrade = cloud_.wait_for_request("GET", "/ws");
  ASSERT_TRUE(upgrade);
  EXPECT_FALSE(upgrade->header("Authorization"));

  const std::string pushes[] = {
      R"({"type":"device_online","device_id":"d1","name":"Laptop","platform":"windows"})",
      "not json",
      R"({"type":"pong"})",
      R"({"type":"new_transfer","transfer_id":"t-x","file_id":"f","file_name":"n","size":1,"created_at":1})",
      R"({"type":"transfer_updated","transfer_id":"t9","state":"downloading"})",
      R"({"type":"transfer_updated","transfer_id":"t9","device_id":"d1","state":"delivered"})",
      R"({"type":"device_offline","device_id":"d1"})",
  };
  for (const auto& text : pushes) ASSERT_EQ(cloud_.push(account_->id, text), 1u);
  // The last push serves as the marker: messages on one channel are taken in order, so once its
  // event is there the earlier six have been dealt with.
  ASSERT_TRUE(host_->wait_count("device-offline", 1));

  std::vector<Event> news;
  for (auto& e : host_->events()) {
    // Status events are filtered out so that the indexes below count only the pushed news.
    if (e.name != "ws-status") news.push_back(e);
  }
  ASSERT_EQ(news.size(), 4u);
  EXPECT_EQ(news[0].name, "device-online");
  EXPECT_EQ(news[0].payload,
            json({{"device_id", "d1"}, {"name", "Laptop"}, {"platform", "windows"}}));
  EXPECT_EQ(news[1].name, "transfer-updated");
  // Compared as text to show that the missing device is reported as an explicit null. The keys are
  // in alphabetical order because nlohmann::json sorts them.
  EXPECT_EQ(json_text(news[1].payload),
            R"({"device_id":null,"state":"downloading","transfer_id":"t9"})");
  EXPECT_EQ(news[2].payload,
            json({{"device_id", "d1"}, {"state", "delivered"}, {"transfer_id", "t9"}}));
  EXPECT_EQ(news[3].name, "device-offline");
  EXPECT_EQ(news[3].payload, json({{"device_id", "d1"}}));
  // Nothing was answered to any of these.
  EXPECT_TRUE(cloud_.ws_channels().back().received.empty());

  end_generation();
  ASSERT_EQ(manager.wait_for(10s), std::future_status::ready);
}

// Two pushes of one transfer give two "incoming" events and two acknowledgements on the channel,
// but a single download and a single completion.
TEST_F(WsTest, PushedTransferIsDownloadedOnceAndAcknowledged) {
  sign_in();
  serve_transfer("t-1", "hello");
  // The download answers late, so that a second push finds it running.
  cloud_.inject("GET", "/api/v1/transfers/t-1/download",
                FakeCloud::Fault{FakeCloud::Fault::slow, 200, {}, 1500ms, 1});
  auto manager = start_manager();
  wait_connected();

  cloud_.push(account_->id, new_transfer("t-1", kHelloSha, 5));
  // The second push must wait until the download request has reached the server; only then is it
  // certain to meet a running download, which the slow answer holds open for 1500 ms.
  ASSERT_TRUE(cloud_.wait_for_request("GET", "/api/v1/transfers/t-1/download"));
  cloud_.push(account_->id, new_transfer("t-1", kHelloSha, 5));
  auto acks = wait_received(2);
  EXPECT_EQ(acks, std::vector<std::string>(2, R"({"type":"ack","transfer_id":"t-1"})"));

  ASSERT_TRUE(host_->wait([](auto& events) {
    for (auto& e : events) {
      // A failure also ends the wait, so a broken download shows up at once in the check for one
      // completion below, not as a timeout.
      if ((e.name == "receive-complete" || e.name == "receive-failed") &&
          e.payload["transfer_id"] == "t-1")
        return true;
    }
    return false;
  }));
  auto incoming = host_->events_named("incoming");
  ASSERT_EQ(incoming.size(), 2u);
  EXPECT_EQ(incoming[0].payload,
            json({{"file_name", "photo.jpg"}, {"size", 5}, {"transfer_id", "t-1"}}));
  EXPECT_EQ(requests_to("GET", "/api/v1/transfers/t-1/download"), 1u);
  auto done = host_->events_named("receive-complete");
  ASSERT_EQ(done.size(), 1u);
  // The "direct" member marks files that came without the server, so it must be absent after a
  // download.
  EXPECT_FALSE(done[0].payload.contains("direct"));

  end_generation();
  ASSERT_EQ(manager.wait_for(10s), std::future_status::ready);
}

// A file already recorded under the same digest, with the pushed size, replaces the download. The
// user still sees "incoming" and "receive-complete", and the server still gets its acknowledgement
// both on the channel and by POST.
TEST_F(WsTest, TransferReceivedDirectlyIsOnlyAcknowledged) {
  sign_in();
  serve_transfer("t-2", "hello");
  const auto saved = dir_.path() / "photo.jpg";
  // The temporary stream is closed at the end of this statement, so all 5 bytes are in the file
  // before the manager can look at its size.
  std::ofstream(saved) << "hello";
  // Recorded under the lowercase digest while the push below carries the uppercase one, so the
  // lookup has to ignore case.
  st_->record_direct_received(kHelloSha, saved.string());
  auto manager = start_manager();
  wait_connected();

  // The server may write the digest in capitals.
  std::string upper = kHelloSha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  cloud_.push(account_->id, new_transfer("t-2", upper, 5));

  EXPECT_EQ(wait_received(1), std::vector<std::string>{R"({"type":"ack","transfer_id":"t-2"})"});
  // Seeing the POST is the signal to read the events, so both transfer events have to be reported
  // before that request is sent.
  ASSERT_TRUE(cloud_.wait_for_request("POST", "/api/v1/transfers/t-2/ack"));
  auto events = host_->events();
  // Guards the indexes below: 0 is the connection status, 1 and 2 belong to the transfer.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1].name, "incoming");
  EXPECT_EQ(events[2].name, "receive-complete");
  EXPECT_EQ(events[2].payload, json({{"direct", true},
                                     {"name", "photo.jpg"},
                                     {"path", saved.string()},
                                     {"transfer_id", "t-2"}}));
  EXPECT_EQ(requests_to("GET", "/api/v1/transfers/t-2/download"), 0u);

  end_generation();
  ASSERT_EQ(manager.wait_for(10s), std::future_status::ready);
  // Asked again after the manager has ended, to catch a download that began after the first count.
  EXPECT_EQ(requests_to("GET", "/api/v1/transfers/t-2/download"), 0u);
}

// The recorded path counts only if it is a regular file of the pushed size, 5 bytes. The rows
// offer no file, a folder, and files of 0, 3 and 6 bytes; each must lead to a normal download.
TEST_F(WsTest, TransferWhoseDirectFileIsNotWholeIsDownloaded) {
  sign_in();
  serve_transfer("t-3", "hello");
  // Recorded, but deleted since; a folder where the file was; cut to nothing
  // or cut short (as a power cut leaves a file whose data never reached the
  // disk); and longer than the pushed transfer's size.
  const struct {
    const char* name;
    bool make_folder;
    const char* content;  // none: no file
  } cases[] = {{"gone.jpg", false, nullptr},
               {"folder.jpg", true, nullptr},
               {"empty.jpg", false, ""},
               {"cut.jpg", false, "hel"},
               {"longer.jpg", false, "hello!"}};
  auto manager = start_manager();
  wait_connected();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.path() / c.name;
    if (c.make_folder) std::filesystem::create_directory(path);
    // Tests the pointer and not the length: the empty string still creates a file of 0 bytes,
    // while nullptr creates none.
    if (c.content) std::ofstream(path) << c.content;
    // Every round records the same digest again with a new path, so the lookup finds this round's
    // file.
    st_->record_direct_received(kHelloSha, path.string());
    auto finished = [](const std::vector<Event>& events) {
      std::size_t n = 0;
      for (auto& e : events) n += e.name == "receive-complete" || e.name == "receive-failed";
      return n;
    };
    // Events pile up over the rounds, so completion is recognised by a growing count. The count
    // and the cleared request list must both come before the push, or an earlier round could
    // satisfy the waits below.
    const std::size_t before = finished(host_->events());
    cloud_.clear_requests();
    cloud_.push(account_->id, new_transfer("t-3", kHelloSha, 5));
    ASSERT_TRUE(cloud_.wait_for_request("GET", "/api/v1/transfers/t-3/download"));
    // Waits for the end of the download before the next round, because a push that finds the same
    // transfer still running starts no second one.
    ASSERT_TRUE(host_->wait([&](auto& events) { return finished(events) > before; }));
    for (auto& e : host_->events_named("receive-complete")) {
      EXPECT_FALSE(e.payload.contains("direct"));
    }
  }
  end_generation();
  ASSERT_EQ(manager.wait_for(10s), std::future_status::ready);
}

// With an interval of 100 ms three pings arrive quickly. The pushed pong must neither be answered
// nor end the channel, so everything the server receives is a ping.
TEST_F(WsTest, PingsOnTheirGrid) {
  sign_in();
  WsTimings timings = fast();
  timings.ping_interval = 100ms;
  auto manager = start_manager(timings);
  wait_connected();
  cloud_.push(account_->id, R"({"type":"pong"})");
  auto got = wait_received(3);
  ASSERT_GE(got.size(), 3u);
  for (auto& text : got) EXPECT_EQ(text, R"({"type":"ping"})");
  end_generation();
  ASSERT_EQ(manager.wait_for(10s), std::future_status::ready);
}

// Ending the generation makes the client drop an open channel silently: no close frame and no
// "false" event, yet the status snapshot turns false.
TEST_F(WsTest, GenerationChangeDropsTheChannelAndEndsTheManager) {
  sign_in();
  auto manager = start_manager(WsTimings{});  // the program's own clocks
  wait_connected();
  EXPECT_TRUE(ws_status_snapshot(*st_));

  end_generation();  // what logout does
  // The read loop looks every 400 ms; a second is plenty.
  ASSERT_TRUE(cloud_.wait_for_ws([](auto& channels) { return !channels[0].open; }, 1s));
  ASSERT_EQ(manager.wait_for(5s), std::future_status::ready);

  auto channels = cloud_.ws_channels();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_FALSE(channels[0].client_close_frame);            // given up, not closed
  EXPECT_EQ(host_->events_named("ws-status").size(), 1u);  // no "false"
  EXPECT_FALSE(ws_status_snapshot(*st_));
}

// A close by the server, unlike the end of a generation, is reported as "false" and followed by a
// new connection, so the status events read true, false, true.
TEST_F(WsTest, ServerCloseReportsAndReconnects) {
  sign_in();
  std::vector<std::chrono::milliseconds> waits;
  std::mutex waits_mutex;
  WsTimings timings = fast();
  // Called from the manager's worker thread while the test thread reads the list, hence the mutex
  // around both.
  timings.on_retry_wait = [&](std::chrono::milliseconds d) {
    std::lock_guard lock(waits_mutex);
    waits.push_back(d);
  };
  auto manager = start_manager(timings);
  wait_connected(1);
  cloud_.close_ws(account_->id);
  wait_connected(2);

  auto status = host_->events_named("ws-status");
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[1].payload, json({{"connected", false}}));
  EXPECT_EQ(status[2].payload, json({{"connected", true}}));
  {
    std::lock_guard lock(waits_mutex);
    // Exactly one wait of the initial length shows that the first retry already succeeded and that
    // nothing waited before the first connection.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{20ms});
  }
  EXPECT_TRUE(ws_status_snapshot(*st_));

  // A page that starts listening now learns the state again.
  reemit_ws_status(st_);
  EXPECT_EQ(host_->events().back().name, "ws-status");
  EXPECT_EQ(host_->events().back().payload, json({{"connected", true}}));

  end_generation();
  ASSERT_EQ(manager.wait_for(10s), std::future_status::ready);
}

// Refused attempts double the wait up to the limit, and a successful connection sets it back to
// the start.
TEST_F(WsTest, FailedAttemptsBackOffAndResetAfterAConnection) {
  sign_in();
  cloud_.inject("GET", "/ws",
                FakeCloud::Fault{FakeCloud::Fault::status_with_error, 401, "expired", {}, 0});
  std::vector<std::chrono::milliseconds> waits;
  std::mutex waits_mutex;
  std::condition_variable waited;
  WsTimings timings;
  timings.retry_initial = 10ms;
  timings.retry_max = 100ms;
  timings.on_retry_wait = [&](std::chrono::milliseconds d) {
    {
      std::lock_guard lock(waits_mutex);
      // Only the list is changed under the lock; the waiting thread is woken after its release, so
      // it can take the mutex at once.
      waits.push_back(d);
    }
    waited.notify_all();
  };
  auto wait_for_waits = [&](std::size_t n) {
    std::unique_lock lock(waits_mutex);
    // The predicate is tested before sleeping, so waits recorded earlier count too. After 10
    // seconds without enough of them the result is false.
    return waited.wait_for(lock, 10s, [&] { return waits.size() >= n; });
  };
  auto manager = start_manager(timings);
  ASSERT_TRUE(wait_for_waits(7));
  {
    std::lock_guard lock(waits_mutex);
    // Doubling from 10 ms gives 20, 40 and 80; the next step would be 160 and is cut to 100, where
    // it stays. Reaching the seventh wait thus takes at least 350 ms.
    const std::vector<std::chrono::milliseconds> expected{10ms,  20ms,  40ms, 80ms,
                                                          100ms, 100ms, 100ms};
    // Only the first seven are compared, since the manager goes on retrying and may have added
    // more.
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 7), expected);
  }
  EXPECT_TRUE(host_->events().empty());  // failed attempts report nothing

  cloud_.clear_faults();
  wait_connected();
  std::size_t before = 0;
  {
    std::lock_guard lock(waits_mutex);
    // Taken while connected, when no waits are added, so this index will be that of the first wait
    // after the close. Without the reset that wait would be 100 ms, not 10.
    before = waits.size();
  }
  cloud_.close_ws(account_->id);
  ASSERT_TRUE(wait_for_waits(before + 1));
  {
    std::lock_guard lock(waits_mutex);
    EXPECT_EQ(waits[before], 10ms);
  }
  end_generation();
  ASSERT_EQ(manager.wait_for(10s), std::future_status::ready);
}

// Without signing in the manager ends by itself, with no change of generation, before it sends a
// request or reports a status.
TEST_F(WsTest, NoSessionEndsTheManager) {
  auto manager = start_manager();
  ASSERT_EQ(manager.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(host_->events().empty());
  EXPECT_TRUE(cloud_.ws_channels().empty());
  EXPECT_EQ(requests_to("GET", "/ws"), 0u);
}

TEST_F(WsTest, SignOutWhileWaitingEndsWithoutAnotherAttempt) {
  sign_in();
  cloud_.inject("GET", "/ws",
                FakeCloud::Fault{FakeCloud::Fault::status_with_error, 401, "no", {}, 0});
  WsTimings timings;
  // Long enough for the generation to end during the first wait, which is the case under test.
  timings.retry_initial = 300ms;
  std::promise<void> first_wait;
  // The timings are copied on the way to the manager, so the hook must be copyable, which
  // std::once_flag is not; the shared pointer solves this and lets all copies use one flag. The
  // flag is needed because setting a promise twice throws.
  timings.on_retry_wait = [&first_wait, once = std::make_shared<std::once_flag>()](auto) {
    std::call_once(*once, [&] { first_wait.set_value(); });
  };
  auto manager = start_manager(timings);
  first_wait.get_future().wait();
  end_generation();
  ASSERT_EQ(manager.wait_for(10s), std::future_status::ready);
  // One request in total: after its wait the manager has to look at the generation before it tries
  // again.
  EXPECT_EQ(requests_to("GET", "/ws"), 1u);
}

// Makes connections fail in four ways whose error texts or addresses could carry the token, and
// searches the captured log lines for it.
TEST_F(WsTest, TokenNeverInLogLines) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto& logger = log_target("parlaneo_desktop::ws");
  const auto old_level = logger.level();
  // Lowers the threshold so that debug lines are captured as well; the old level is put back at
  // the end because the logger outlives this test.
  logger.set_level(spdlog::level::debug);
  logger.sinks().push_back(sink);

  const std::string token = "SECRET-token-1234";
  Session s = session();
  s.access_token = token;  // unknown to the server: every attempt is refused
  block_on(st_->set_session(s));
  // The token stands in different parts of the address: in the query, in the user information and
  // in a fragment. In the last row the appended query falls behind the # sign, so the token occurs
  // there twice.
  const std::string servers[] = {
      cloud_.base_url(),                        // refused upgrade
      "http://user:" + token + "@127.0.0.1:1",  // nothing listens
      "http://[::1",                            // no URL at all
      cloud_.base_url() + "/#" + token,         // a fragment before the query
  };
  for (const auto& server : servers) {
    st_->set_server_url(server);
    // Belongs to one round, and the hook refers to it. The manager must therefore have ended
    // before the round does, which the wait on its future ensures.
    std::promise<void> tried;
    WsTimings timings = fast();
    timings.on_retry_wait = [&tried, once = std::make_shared<std::once_flag>()](auto) {
      std::call_once(*once, [&] { tried.set_value(); });
    };
    auto manager = start_manager(timings);
    // The hook runs when a retry wait begins, so by now one attempt has failed for this address.
    tried.get_future().wait();
    end_generation();
    ASSERT_EQ(manager.wait_for(10s), std::future_status::ready);
  }
  // Removes the sink added above, which is still the last one. The list of sinks has no lock of
  // its own, so it is changed only while no manager of this test is running.
  logger.sinks().pop_back();
  logger.set_level(old_level);

  auto lines = sink->last_formatted();
  ASSERT_GE(lines.size(), std::size(servers));  // at least one attempt each
  for (const auto& line : lines) {
    // Every captured line must be the connection failure message. This also proves that the search
    // for the token looked at the right lines.
    EXPECT_NE(line.find("WS 连接失败: "), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace parlaneo::desktop
