// One answer of the device list for the sends of a burst: asks that come while
// a request is under way, or within the window after it was sent, share its
// answer; a failed answer serves nobody else.
#include "transfers/shared_device_list.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace parlaneo::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = SharedDeviceList::Clock;
using Devices = SharedDeviceList::Devices;

// A server whose answers wait until the test lets them go, counted.
class Server {
 public:
  explicit Server(boost::asio::io_context& io) : io_(io) {}

  // The next answers are failures.
  bool failing = false;
  int requests = 0;

  SharedDeviceList::Fetch fetch() {
    return [this]() -> awaitable<ApiResult<Devices>> {
      const int n = ++requests;
      const bool fail = failing;
      boost::asio::steady_timer gate(io_, Clock::time_point::max());
      gates_.push_back(&gate);
      co_await gate.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (fail) co_return std::unexpected(ApiError{"网络错误：down", 0});
      DeviceInfoC device;
      device.name = "answer " + std::to_string(n);
      co_return Devices{device};
    };
  }

  // Lets every waiting answer go.
  void answer() {
    for (auto* gate : gates_) gate->cancel();
    gates_.clear();
  }

 private:
  boost::asio::io_context& io_;
  std::vector<boost::asio::steady_timer*> gates_;
};

class SharedDeviceListTest : public ::testing::Test {
 protected:
  // An ask whose result lands in `results` under `slot`; it takes no answer asked before
  // `not_before`.
  void ask(const std::string& key, int slot, Clock::time_point not_before = {}) {
    boost::asio::co_spawn(
        io_,
        [](SharedDeviceList& list, std::string key, SharedDeviceList::Fetch fetch,
           std::map<int, std::string>& results, int slot,
           Clock::time_point not_before) -> awaitable<void> {
          auto got = co_await list.get(key, fetch, not_before);
          results[slot] = got ? got->front().name : "failed";
        }(list_, key, server_.fetch(), results_, slot, not_before),
        boost::asio::detached);
    io_.restart();
    io_.poll();
  }
  // Answers every request under way and runs the asks to their end.
  void answer() {
    server_.answer();
    io_.restart();
    io_.poll();
  }

  boost::asio::io_context io_;
  Server server_{io_};
  Clock::time_point now_ = Clock::now();
  SharedDeviceList list_{2s, 10min, [this] { return now_; }};
  std::map<int, std::string> results_;
};

TEST_F(SharedDeviceListTest, ABurstSharesOneAnswerWithinTheWindow) {
  for (int i = 0; i < 5; ++i) ask("account", i);
  EXPECT_EQ(server_.requests, 1) << "asks during the request wait for it";
  answer();
  now_ += 2s;
  ask("account", 5);
  EXPECT_EQ(server_.requests, 1) << "an answer as old as the window still serves";
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(results_[i], "answer 1") << i;

  ask("other account", 6);
  EXPECT_EQ(server_.requests, 2) << "another key's list is its own";
  answer();
  EXPECT_EQ(results_[6], "answer 2");
}

TEST_F(SharedDeviceListTest, AnAnswerOlderThanTheWindowIsAskedAgain) {
  ask("account", 0);
  answer();
  now_ += 2s + 1ms;
  ask("account", 1);
  EXPECT_EQ(server_.requests, 2);
  answer();
  EXPECT_EQ(results_[1], "answer 2");
  // The window counts from the newer request.
  ask("account", 2);
  EXPECT_EQ(server_.requests, 2);
  EXPECT_EQ(results_[2], "answer 2");
  // Nor does an answer asked before the session began to hear of the account's changes
  // serve, however young.
  const Clock::time_point asked = now_;
  now_ += 1s;
  ask("account", 3, asked + 1ms);
  EXPECT_EQ(server_.requests, 3);
  answer();
  EXPECT_EQ(results_[3], "answer 3");
}

TEST_F(SharedDeviceListTest, AFailedAnswerIsNeverShared) {
  server_.failing = true;
  for (int i = 0; i < 3; ++i) ask("account", i);
  EXPECT_EQ(server_.requests, 1);
  server_.failing = false;
  answer();
  EXPECT_EQ(results_[0], "failed");
  // The asks that waited for it make a request each.
  EXPECT_EQ(server_.requests, 3);
  answer();
  EXPECT_EQ(results_[1], "answer 2");
  EXPECT_EQ(results_[2], "answer 3");
  // Nor is the failure kept: the next ask goes to the server.
  ask("account", 3);
  EXPECT_EQ(server_.requests, 4);
  answer();
  EXPECT_EQ(results_[3], "answer 4");
}

// The last successful answer tells a send, before its own answer comes, which devices the
// account named, while it is as fresh as the session's view of the account: asked since
// the session last began to hear of the account's changes, and recently. A failed answer
// leaves it; another key's is never given.
TEST_F(SharedDeviceListTest, TheLastSuccessfulAnswerServesWhileItIsFresh) {
  EXPECT_FALSE(list_.last_answer("account", Clock::time_point{})) << "no answer yet";
  const Clock::time_point asked = now_;
  ask("account", 0);
  EXPECT_FALSE(list_.last_answer("account", Clock::time_point{})) << "the request is under way";
  answer();

  const struct {
    const char* what;
    Clock::duration age;     // of the answer when it is looked at
    Clock::duration opened;  // when the session began to hear, from the request
    bool given;
  } cases[] = {
      {"just answered", 0s, -1h, true},
      {"as old as it may be", 10min, -1h, true},
      {"older than that", 10min + 1ms, -1h, false},
      {"asked as the session began to hear", 1min, 0s, true},
      {"asked before the session began to hear", 1min, 1ms, false},
  };
  for (const auto& c : cases) {
    now_ = asked + c.age;
    auto last = list_.last_answer("account", asked + c.opened);
    EXPECT_EQ(last.has_value(), c.given) << c.what;
    if (last) {
      EXPECT_EQ(last->front().name, "answer 1") << c.what;
    }
  }
  now_ = asked;
  EXPECT_FALSE(list_.last_answer("other account", Clock::time_point{}));

  now_ = asked + 1min;  // beyond the window: the next ask makes a request
  server_.failing = true;
  ask("account", 1);
  answer();
  EXPECT_EQ(results_[1], "failed");
  const auto last = list_.last_answer("account", Clock::time_point{});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->front().name, "answer 1") << "a failed answer leaves it";
}

}  // namespace
}  // namespace parlaneo::desktop
