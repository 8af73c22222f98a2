#include "parlaneo/common/hand_over.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace parlaneo::common {
namespace {

namespace asio = boost::asio;

// A value handed over, at once inside the start or later by another thread that holds a
// lock of its own meanwhile, reaches the waiter whole, and the waiter resumes on its own
// executor, after the handing call has returned.
TEST(HandOver, TheWaiterGetsTheValueOnItsOwnExecutorAfterTheHandingCallReturns) {
  const struct {
    const char* what;
    bool from_another_thread;
  } ways[] = {{"handed at once", false}, {"handed by another thread", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    asio::io_context io;
    std::mutex lock;
    bool handed = false;  // the handing call has returned (under `lock`)
    std::optional<HandOver<std::unique_ptr<std::string>>> kept;
    std::thread handing;
    struct Seen {
      std::string value;
      bool on_own_thread = false;
      bool after_handing = false;
    };
    std::optional<Seen> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto value = co_await await_handed<std::unique_ptr<std::string>>(
              [&](HandOver<std::unique_ptr<std::string>> hand) {
                if (!way.from_another_thread) {
                  hand(std::make_unique<std::string>("at once"));
                  const std::scoped_lock held(lock);
                  handed = true;
                  return;
                }
                kept = std::move(hand);
                handing = std::thread([&] {
                  const std::scoped_lock held(lock);
                  (*kept)(std::make_unique<std::string>("from afar"));
                  handed = true;
                });
              });
          const std::scoped_lock held(lock);
          seen = Seen{value ? *value : "", io.get_executor().running_in_this_thread(), handed};
        },
        asio::detached);
    // The waiter's own thread runs until the waiter has its value; a handing thread keeps
    // the context from running out of work through the waiting handler it holds.
    io.run();
    if (handing.joinable()) handing.join();
    ASSERT_TRUE(seen.has_value()) << "the waiter never resumed";
    EXPECT_EQ(seen->value, way.from_another_thread ? "from afar" : "at once");
    EXPECT_TRUE(seen->on_own_thread);
    EXPECT_TRUE(seen->after_handing);
  }
}

}  // namespace
}  // namespace parlaneo::common
