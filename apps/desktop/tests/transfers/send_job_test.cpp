// The send job from start to end against the fake cloud server, with a
// stand-in for the LAN sender: its events, their payloads and their order.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "transfers/send_job.h"
#include "transfers_fixture.h"

namespace parlaneo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TransfersTest;
using Fault = fake_cloud::FakeCloud::Fault;

// What the stand-in LAN sender was handed, and what it answers.
struct DirectCalls {
  std::mutex mutex;
  std::vector<SendJob> jobs;
  std::vector<Uuid> accounts;
  std::vector<std::string> delivered_to;
};

awaitable<std::vector<std::string>> fake_direct(std::shared_ptr<DirectCalls> calls, SendJob job,
                                                Uuid account) {
  std::lock_guard lock(calls->mutex);
  calls->jobs.push_back(std::move(job));
  calls->accounts.push_back(account);
  co_return calls->delivered_to;
}

class SendJobTest : public TransfersTest {
 protected:
  // Runs one job to its end; the job id is "job-1".
  void send(const fs::path& path, bool to_devices, std::optional<std::string> folder = {}) {
    SendJob job;
    job.job_id = "job-1";
    job.path = path.string();
    job.folder_id = std::move(folder);
    job.send_to_devices = to_devices;
    auto calls = calls_;
    DirectSender direct = [calls](AppStatePtr, const SendJob& j, Uuid account) {
      return fake_direct(calls, j, account);
    };
    block_on(run_send_job(st_, job, direct, UploadOptions{}));
  }

  // Names of the events of the job, in order.
  std::vector<std::string> send_event_names() {
    std::vector<std::string> out;
    for (auto& [name, payload] : host_->events())
      if (name.starts_with("send-")) out.push_back(name);
    return out;
  }

  std::shared_ptr<DirectCalls> calls_ = std::make_shared<DirectCalls>();
};

TEST_F(SendJobTest, UploadWithoutDevicesReportsHashUploadAndFileId) {
  const std::string content = testing::pseudo_random_bytes(1000, 3);
  testing::write_bytes(local_dir() / "data.bin", content);
  send(local_dir() / "data.bin", false, "folder-9");

  EXPECT_TRUE(calls_->jobs.empty()) << "no direct step when not asked";
  auto progress = payloads_named("send-progress");
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[0],
            R"({"bytes":0,"job_id":"job-1","name":"data.bin","phase":"hash","total":1000})");
  EXPECT_EQ(progress[1],
            R"({"bytes":0,"job_id":"job-1","name":"data.bin","phase":"upload","total":1000})");
  EXPECT_EQ(progress[3],
            R"({"bytes":1000,"job_id":"job-1","name":"data.bin","phase":"upload","total":1000})");
  auto files = cloud_.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].content, content);
  EXPECT_EQ(files[0].folder_id, "folder-9");
  EXPECT_EQ(payloads_named("send-complete"),
            std::vector<std::string>{R"({"job_id":"job-1","name":"data.bin","quick":false,"transfer_id":")" +
                                     files[0].id + "\"}"});
  EXPECT_TRUE(cloud_.transfers().empty());
}

TEST_F(SendJobTest, NoDeviceReachedArchivesAsRelay) {
  testing::write_bytes(local_dir() / "a.txt", "abc");
  send(local_dir() / "a.txt", true);

  ASSERT_EQ(calls_->jobs.size(), 1u);
  EXPECT_EQ(calls_->jobs[0].sha256, testing::sha256_hex("abc"));
  EXPECT_EQ(calls_->jobs[0].size, 3u);
  EXPECT_EQ(calls_->jobs[0].name, "a.txt");
  EXPECT_EQ(calls_->accounts[0].to_string(), account_->id);
  auto transfers = cloud_.transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].path_kind, "relay");
  EXPECT_EQ(send_event_names(), (std::vector<std::string>{"send-progress", "send-progress",
                                                          "send-progress", "send-progress",
                                                          "send-complete"}));
  auto complete = events_named("send-complete");
  EXPECT_EQ(complete[0]["transfer_id"], transfers[0].id);
}

TEST_F(SendJobTest, DirectDeliveryCompletesFirstAndArchivesQuietly) {
  calls_->delivered_to = {"11111111-2222-4333-8444-555555555555"};
  testing::write_bytes(local_dir() / "a.txt", "abc");
  send(local_dir() / "a.txt", true);

  EXPECT_EQ(send_event_names(), (std::vector<std::string>{"send-progress", "send-complete"}));
  EXPECT_EQ(payloads_named("send-complete")[0],
            R"({"direct":true,"job_id":"job-1","name":"a.txt","transfer_id":null})");
  auto transfers = cloud_.transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].path_kind, "lan_direct");
}

TEST_F(SendJobTest, DirectDeliveryThenFailedArchiveCarriesThePrefix) {
  calls_->delivered_to = {"11111111-2222-4333-8444-555555555555"};
  Fault fault;
  fault.body = "存储已满";
  cloud_.inject("POST", "/api/v1/files/init", fault);
  testing::write_bytes(local_dir() / "a.txt", "abc");
  send(local_dir() / "a.txt", true);

  EXPECT_EQ(send_event_names(),
            (std::vector<std::string>{"send-progress", "send-complete", "send-failed"}));
  EXPECT_EQ(payloads_named("send-failed")[0],
            R"({"error":"服务器归档失败（接收方已直传收到）：存储已满","job_id":"job-1","name":"a.txt"})");
}

TEST_F(SendJobTest, FailedArchiveWithoutDirectDeliveryHasNoPrefix) {
  Fault fault;
  fault.body = "存储已满";
  cloud_.inject("POST", "/api/v1/files/init", fault);
  testing::write_bytes(local_dir() / "a.txt", "abc");
  send(local_dir() / "a.txt", true);
  EXPECT_EQ(payloads_named("send-failed"),
            std::vector<std::string>{R"({"error":"存储已满","job_id":"job-1","name":"a.txt"})"});
}

TEST_F(SendJobTest, SameContentAgainIsInstant) {
  testing::write_bytes(local_dir() / "a.txt", "same");
  send(local_dir() / "a.txt", false);
  host_->events();
  cloud_.clear_requests();
  testing::write_bytes(local_dir() / "b.txt", "same");
  send(local_dir() / "b.txt", false);
  auto complete = events_named("send-complete");
  ASSERT_EQ(complete.size(), 2u);
  EXPECT_EQ(complete[1]["quick"], true);
  EXPECT_EQ(complete[1]["name"], "b.txt");
  EXPECT_TRUE(requests_to("PUT", "/data").empty());
}

TEST_F(SendJobTest, EmptyFileIsHashedAndArchived) {
  testing::write_bytes(local_dir() / "empty", "");
  send(local_dir() / "empty", false);
  auto files = cloud_.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(events_named("send-progress")[0]["total"], 0);
  EXPECT_EQ(events_named("send-complete").size(), 1u);
}

TEST_F(SendJobTest, FileFailures) {
  struct Case {
    std::string what;
    fs::path path;
    std::vector<std::string> events;
    std::string error_prefix;
  };
  fs::create_directories(local_dir() / "folder");
  const Case cases[] = {
      {"missing file", local_dir() / "absent.bin", {"send-failed"}, "读取文件失败："},
      {"a folder", local_dir() / "folder", {"send-progress", "send-failed"}, "读取失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = host_->events().size();
    send(c.path, true);
    std::vector<std::string> names;
    auto all = host_->events();
    for (auto i = before; i < all.size(); ++i) names.push_back(all[i].first);
    EXPECT_EQ(names, c.events);
    auto failed = json::parse(all.back().second);
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with(c.error_prefix)) << failed.dump();
  }
  EXPECT_TRUE(calls_->jobs.empty());
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(SendJobTest, WithoutSessionTheDirectStepGetsTheNilAccountAndTheServerStepFails) {
  block_on(st_->set_session(std::nullopt));
  testing::write_bytes(local_dir() / "a.txt", "abc");
  send(local_dir() / "a.txt", true);
  ASSERT_EQ(calls_->accounts.size(), 1u);
  EXPECT_EQ(calls_->accounts[0], Uuid{});
  EXPECT_EQ(events_named("send-failed")[0]["error"], "未登录");
}

TEST(SendJobNameTest, LastComponentOrFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"/home/u/dir/", "dir"},
      {"/home/u/dir/.", "dir"},
      {"/", "file"},
      {"", "file"},
      {".", "file"},
      {"/home/..", "file"},
      {"/tmp/\xff\xfe.bin", "file"},
      {"/tmp/文件.txt", "文件.txt"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(send_job_name(path), name) << path;
}

}  // namespace
}  // namespace parlaneo::desktop
