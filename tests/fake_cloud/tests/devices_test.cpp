// The fake cloud as the account's devices see it: a device is online while a
// channel of it is open and the others hear when that changes; a transfer is
// delivered to every other device of the account, each delivery moving on as
// that device hears of it, downloads it and acknowledges it, and the sender
// hears of every move.
#include <gtest/gtest.h>

#include "clients.h"

namespace parlaneo::fake_cloud {
namespace {

using namespace testing;

const std::string kA = "0a000000-0000-4000-8000-00000000000a";
const std::string kB = "0b000000-0000-4000-8000-00000000000b";
const std::string kC = "0c000000-0000-4000-8000-00000000000c";

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = &cloud_.add_account("duo@example.com", "pw");
    a_ = sign_in(cloud_, "duo@example.com", "pw", kA, "Desk");
    b_ = sign_in(cloud_, "duo@example.com", "pw", kB, "Laptop");
  }

  // The device list as `who` sees it: id -> (online, last_seen_at).
  std::map<std::string, std::pair<bool, Json>> presence(const SignedIn& who) {
    std::map<std::string, std::pair<bool, Json>> out;
    for (auto& d : get(cloud_, "/api/v1/devices", who.access).json())
      out[d["id"]] = {d["online"].get<bool>(), d["last_seen_at"]};
    return out;
  }

  // Waits until the server counts `n` open channels.
  void wait_open(std::size_t n) {
    ASSERT_TRUE(cloud_.wait_for_ws([n](const auto& channels) {
      std::size_t open = 0;
      for (auto& c : channels) open += c.open;
      return open == n;
    }));
  }

  Json transfers(const SignedIn& who, const std::string& direction) {
    auto answer = get(cloud_, "/api/v1/transfers?direction=" + direction, who.access);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return answer.json();
  }

  std::string send(const SignedIn& from, const std::string& file_id) {
    auto answer =
        post(cloud_, "/api/v1/transfers", {{"file_id", file_id}, {"path_kind", "relay"}}, from.access);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return answer.json()["id"];
  }

  static Json updated(const std::string& transfer, const std::string& device,
                      const std::string& state) {
    return {{"type", "transfer_updated"},
            {"transfer_id", transfer},
            {"device_id", device},
            {"state", state}};
  }

  FakeCloud cloud_;
  FakeCloud::Account* account_ = nullptr;
  SignedIn a_, b_;
};

TEST_F(DevicesTest, ChannelsMakeADeviceOnlineAndTheOthersHearOfIt) {
  EXPECT_EQ(presence(a_)[kA].first, false);
  Channel a(cloud_, a_.access);
  wait_open(1);
  EXPECT_EQ(presence(a_)[kA].first, true) << "this device included";
  EXPECT_EQ(presence(a_)[kB].first, false);

  // Two channels of one device: it comes online once and goes offline with the last.
  auto b1 = std::make_unique<Channel>(cloud_, b_.access);
  EXPECT_EQ(a.next(),
            Json({{"type", "device_online"}, {"device_id", kB}, {"name", "Laptop"}, {"platform", "linux"}}));
  auto b2 = std::make_unique<Channel>(cloud_, b_.access);
  wait_open(3);
  EXPECT_EQ(presence(b_)[kA].first, true);
  EXPECT_EQ(presence(b_)[kB].first, true);

  const Json seen_before = presence(a_)[kB].second;
  b1.reset();
  wait_open(2);
  EXPECT_EQ(presence(a_)[kB].first, true);
  b2.reset();
  EXPECT_EQ(a.next(), Json({{"type", "device_offline"}, {"device_id", kB}}));
  auto [online, seen] = presence(a_)[kB];
  EXPECT_FALSE(online);
  ASSERT_TRUE(seen.is_string());
  EXPECT_GE(seen.get<std::string>(), seen_before.get<std::string>());

  // Nothing about itself reaches a device, and a ping is answered.
  a.send(R"({"type":"ping"})");
  EXPECT_EQ(a.next(), Json({{"type", "pong"}}));
  EXPECT_FALSE(a.next(300ms));
}

TEST_F(DevicesTest, ADeliveryMovesOnAndTheSenderHearsEachMove) {
  Channel a(cloud_, a_.access);
  Channel b(cloud_, b_.access);
  wait_open(2);
  ASSERT_EQ(a.next()->at("type"), "device_online");

  const std::string content = "report body";
  const std::string file = cloud_.add_file(account_->id, "report.txt", content);
  const std::string transfer = send(a_, file);

  auto pushed = b.next();
  ASSERT_TRUE(pushed);
  const auto stored = cloud_.file(file);
  EXPECT_EQ(pushed->at("type"), "new_transfer");
  EXPECT_EQ(pushed->at("transfer_id"), transfer);
  EXPECT_EQ(pushed->at("file_id"), file);
  EXPECT_EQ(pushed->at("file_name"), "report.txt");
  EXPECT_EQ(pushed->at("size"), content.size());
  EXPECT_EQ(pushed->at("sha256"), stored->sha256);
  EXPECT_EQ(pushed->at("sender_device_name"), "Desk");
  EXPECT_TRUE(pushed->at("created_at").is_number_integer());

  b.send(Json({{"type", "ack"}, {"transfer_id", transfer}}).dump());
  EXPECT_EQ(a.next(), updated(transfer, kB, "notified"));
  auto download = get(cloud_, "/api/v1/transfers/" + transfer + "/download", b_.access);
  EXPECT_EQ(download.body, content);
  EXPECT_EQ(a.next(), updated(transfer, kB, "downloading"));
  EXPECT_EQ(post(cloud_, "/api/v1/transfers/" + transfer + "/ack", Json::object(), b_.access).status,
            200u);
  EXPECT_EQ(a.next(), updated(transfer, kB, "delivered"));
  // A late word from the channel moves nothing back.
  b.send(Json({{"type", "ack"}, {"transfer_id", transfer}}).dump());

  auto sent = transfers(a_, "sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["id"], transfer);
  EXPECT_EQ(sent[0]["deliveries"],
            Json::array({{{"device_id", kB}, {"device_name", "Laptop"}, {"state", "delivered"}}}));
  EXPECT_EQ(transfers(a_, "received"), Json::array());
  auto received = transfers(b_, "received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["id"], transfer);
  EXPECT_EQ(received[0]["sender_device_name"], "Desk");
  EXPECT_EQ(transfers(b_, "sent"), Json::array());
  // The sender's channel heard nothing of its own transfer but the moves.
  EXPECT_FALSE(a.next(300ms));
}

TEST_F(DevicesTest, ADeviceAwayIsToldWhenItsChannelOpensUntilItAnswers) {
  const SignedIn c_ = sign_in(cloud_, "duo@example.com", "pw", kC, "Phone");
  const std::string first = send(a_, cloud_.add_file(account_->id, "one.txt", "1"));
  const std::string second = send(a_, cloud_.add_file(account_->id, "two.txt", "22"));
  auto newest_first = transfers(c_, "received");
  ASSERT_EQ(newest_first.size(), 2u);
  EXPECT_EQ(newest_first[0]["id"], second);
  EXPECT_EQ(newest_first[1]["id"], first);
  EXPECT_EQ(newest_first[0]["deliveries"][1],
            Json({{"device_id", kC}, {"device_name", "Phone"}, {"state", "pending"}}));

  {
    // Told of both, oldest first; it answers only the first.
    Channel c(cloud_, c_.access);
    EXPECT_EQ(c.next()->at("transfer_id"), first);
    EXPECT_EQ(c.next()->at("transfer_id"), second);
    c.send(Json({{"type", "ack"}, {"transfer_id", first}}).dump());
    ASSERT_TRUE(cloud_.wait_for_ws([](const auto& channels) {
      return !channels.empty() && !channels.back().received.empty();
    }));
  }
  wait_open(0);
  Channel c(cloud_, c_.access);
  EXPECT_EQ(c.next()->at("transfer_id"), second) << "only the unanswered one again";
  c.send(R"({"type":"ping"})");
  EXPECT_EQ(c.next(), Json({{"type", "pong"}}));
}

}  // namespace
}  // namespace parlaneo::fake_cloud
