// The bounds of an accept loop on its own: strangers in all and per address, the
// connections of each device, and the log of refusals.
#include "connection_bounds.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "captured_log.h"

namespace parlaneo::lan::detail {
namespace {

namespace asio = boost::asio;

asio::ip::address address(const char* text) { return asio::ip::make_address(text); }

class StrangersTest : public ::testing::Test {
 protected:
  asio::io_context io;
  asio::any_io_executor ex = io.get_executor();
};

TEST_F(StrangersTest, AnAddressBeyondItsBoundIsRefusedWhileOthersAreHeld) {
  Strangers strangers(/*most=*/10, /*most_per_address=*/2);
  auto a1 = strangers.admit(ex, address("10.0.0.1"));
  auto a2 = strangers.admit(ex, address("10.0.0.1"));
  auto a3 = strangers.admit(ex, address("10.0.0.1"));
  auto b1 = strangers.admit(ex, address("10.0.0.2"));
  EXPECT_TRUE(a1.entry && a2.entry);
  EXPECT_FALSE(a3.entry) << "the newest from a busy address is refused";
  EXPECT_FALSE(a3.displaced);
  EXPECT_TRUE(b1.entry) << "another address is not shut out";

  // A connection that authenticates or ends gives its address's place back.
  strangers.leave(*a1.entry);
  strangers.leave(*a1.entry);  // a second leave changes nothing
  EXPECT_TRUE(strangers.admit(ex, address("10.0.0.1")).entry);
  EXPECT_FALSE(strangers.admit(ex, address("10.0.0.1")).entry);
}

// A connection whose handshake ends in an exception (its start, or the race against
// being told to go) leaves the strangers all the same: its address's count is as before.
TEST_F(StrangersTest, APlaceLeftByAnExceptionGivesItsAddressBack) {
  Strangers strangers(/*most=*/10, /*most_per_address=*/1);
  try {
    StrangerPlace place(strangers, strangers.admit(ex, address("10.0.0.1")).entry);
    EXPECT_FALSE(strangers.admit(ex, address("10.0.0.1")).entry) << "the address is held";
    throw std::runtime_error("the handshake could not start");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(strangers.admit(ex, address("10.0.0.1")).entry);
}

TEST_F(StrangersTest, BeyondTheBoundInAllTheOldestIsToldToGoAndFreesItsAddress) {
  Strangers strangers(/*most=*/2, /*most_per_address=*/2);
  auto first = strangers.admit(ex, address("10.0.0.1"));
  auto second = strangers.admit(ex, address("10.0.0.2"));
  EXPECT_FALSE(second.displaced);
  auto third = strangers.admit(ex, address("10.0.0.3"));
  ASSERT_TRUE(third.entry);
  EXPECT_TRUE(third.displaced);
  EXPECT_FALSE(first.entry->held);
  EXPECT_TRUE(second.entry->held);

  // The oldest's timer expires on its strand.
  bool told = false;
  first.entry->told_to_go.async_wait([&](boost::system::error_code) { told = true; });
  io.run();
  EXPECT_TRUE(told);

  // The displaced connection's address counts no more; leaving it later is harmless.
  strangers.leave(*first.entry);
  EXPECT_TRUE(strangers.admit(ex, address("10.0.0.1")).entry);
  EXPECT_TRUE(strangers.admit(ex, address("10.0.0.1")).entry);
}

TEST(DeviceHolds, EachDeviceHoldsItsBoundAndAHoldThatGoesFreesAPlace) {
  DeviceHolds holds(2);
  const common::Uuid one = *common::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  const common::Uuid two = *common::parse_uuid("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  auto a = holds.take(one);
  std::optional<DeviceHolds::Hold> b = holds.take(one);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(holds.take(one)) << "beyond the bound";
  EXPECT_TRUE(holds.take(two)) << "another device is not counted with it";
  b.reset();
  EXPECT_TRUE(holds.take(one)) << "a connection that ended gives its place back";
}

TEST(RefusalLog, OneLinePerCauseThenTheCountOfTheRestWhenTheLogGoes) {
  testing::CapturedLog captured("%l|%v");
  {
    RefusalLog log(std::chrono::hours(1));
    for (int i = 0; i < 5; ++i) log.note(Refusal::AddressBusy, "10.0.0." + std::to_string(i));
    log.note(Refusal::NoThread);
    log.note(Refusal::DeviceBusy, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(captured.text(),
              "warning|同一地址未认证的直连过多，已拒绝新连接 address=10.0.0.0 count=1\n"
              "warning|没有可用线程，已拒绝直连 count=1\n"
              "warning|同一设备的直连过多，已拒绝新连接 "
              "device=0f8fad5b-d9cb-469f-a165-70867728950e count=1\n");
  }
  EXPECT_TRUE(captured.text().ends_with(
      "warning|同一地址未认证的直连过多，已拒绝新连接 "
      "address=10.0.0.1, 10.0.0.2, 10.0.0.3, 10.0.0.4 count=4\n"))
      << captured.text();
}

// A line names every address refused since the last, each with its count; beyond the
// first few, the refusals of the others are counted together.
TEST(RefusalLog, ALineNamesEachAddressWithItsCountUpToAFew) {
  testing::CapturedLog captured("%v");
  {
    RefusalLog log(std::chrono::hours(1));
    log.note(Refusal::AddressBusy, "192.0.2.1");  // the first line
    for (int i = 0; i < 3; ++i) log.note(Refusal::AddressBusy, "192.0.2.7");
    for (std::size_t i = 0; i < RefusalLog::kMostNamed + 2; ++i)
      log.note(Refusal::AddressBusy, "10.0.0." + std::to_string(i));
    log.note(Refusal::AddressBusy, "192.0.2.7");
  }
  std::string named = "192.0.2.7 (4)";
  for (std::size_t i = 0; i + 1 < RefusalLog::kMostNamed; ++i)
    named += ", 10.0.0." + std::to_string(i);
  EXPECT_EQ(captured.text(),
            "同一地址未认证的直连过多，已拒绝新连接 address=192.0.2.1 count=1\n"
            "同一地址未认证的直连过多，已拒绝新连接 address=" +
                named + " 及其他 3 次 count=" + std::to_string(RefusalLog::kMostNamed + 6) +
                "\n");
}

TEST(RefusalLog, OnceTheIntervalHasPassedTheNextRefusalIsLoggedWithItsCount) {
  testing::CapturedLog captured("%l|%v");
  {
    RefusalLog log(std::chrono::milliseconds(0));
    log.note(Refusal::Displaced);
    log.note(Refusal::Displaced);
  }
  EXPECT_EQ(captured.text(),
            "warning|未认证的直连过多，已关闭最早的 count=1\n"
            "warning|未认证的直连过多，已关闭最早的 count=1\n");
}

}  // namespace
}  // namespace parlaneo::lan::detail
