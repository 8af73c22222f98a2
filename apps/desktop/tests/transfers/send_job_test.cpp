// The send job from start to end against the fake cloud server, with a
// stand-in for the LAN sender: its events, their payloads and their order.
#include "transfers/send_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "transfers/file_hash.h"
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

// A direct step that does all its work when the hashed file is delivered.
using DeliverNow =
    std::function<awaitable<std::vector<std::string>>(AppStatePtr, const SendJob&, Uuid)>;
DirectSender deliver_now(DeliverNow deliver) {
  struct Step final : DirectDelivery {
    DeliverNow deliver_now;
    AppStatePtr st;
    Uuid account;
    awaitable<std::vector<std::string>> deliver(const SendJob& job) override {
      co_return co_await deliver_now(st, job, account);
    }
  };
  return [deliver](AppStatePtr st, const SendJob&, Uuid account) {
    auto step = std::make_unique<Step>();
    step->deliver_now = deliver;
    step->st = std::move(st);
    step->account = account;
    return std::unique_ptr<DirectDelivery>(std::move(step));
  };
}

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
    DirectSender direct = deliver_now([calls](AppStatePtr, const SendJob& j, Uuid account) {
      return fake_direct(calls, j, account);
    });
    block_on(run_send_job(st_, job, direct, UploadOptions{}));
  }

  // Starts one job on the workers; the future is ready once it has ended.
  std::future<void> start(const fs::path& path, std::string job_id, bool to_devices = false,
                          DirectSender direct = nullptr) {
    SendJob job;
    job.job_id = std::move(job_id);
    job.path = path.string();
    job.send_to_devices = to_devices;
    if (!direct) {
      direct = deliver_now([](AppStatePtr, const SendJob&,
                              Uuid) -> awaitable<std::vector<std::string>> {
        co_return std::vector<std::string>{};
      });
    }
    return asio::co_spawn(Runtime::get().workers(),
                          run_send_job(st_, std::move(job), std::move(direct), UploadOptions{}),
                          asio::use_future);
  }

  // Waits for the jobs to end; false when one has not ended in a time no job
  // here needs (it hangs).
  static bool all_ended(std::vector<std::future<void>>& jobs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto& job : jobs) {
      if (job.wait_until(deadline) != std::future_status::ready) return false;
      job.get();
    }
    return true;
  }

  // The final event of one job ("send-complete" or "send-failed") and its
  // payload; the last one when a job has both.
  std::pair<std::string, json> outcome(const std::string& job_id) {
    std::pair<std::string, json> out;
    for (auto& [name, payload] : host_->events()) {
      if (name != "send-complete" && name != "send-failed") continue;
      auto parsed = json::parse(payload);
      if (parsed["job_id"] == job_id) out = {name, parsed};
    }
    return out;
  }

  // A file of its own that a normal send beside the faulty ones archives.
  void expect_normal_send_archived(const std::string& job_id, const std::string& content) {
    auto [name, payload] = outcome(job_id);
    EXPECT_EQ(name, "send-complete") << payload.dump();
    bool stored = false;
    for (auto& file : cloud_.files()) stored = stored || file.content == content;
    EXPECT_TRUE(stored);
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
            std::vector<std::string>{
                R"({"job_id":"job-1","name":"data.bin","quick":false,"transfer_id":")" +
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
  EXPECT_EQ(send_event_names(),
            (std::vector<std::string>{"send-progress", "send-progress", "send-progress",
                                      "send-progress", "send-complete"}));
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
  EXPECT_EQ(
      payloads_named("send-failed")[0],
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
      {"a folder", local_dir() / "folder", {"send-progress", "send-failed"}, "打开文件失败："},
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

// What is not a regular file never holds a job: it fails at once, and many
// of them at the same time (more than there are processors) leave a normal
// send beside them free to finish.
TEST_F(SendJobTest, WhatIsNotARegularFileFailsBesideANormalSend) {
  const fs::path fifo = local_dir() / "pipe";
  fs::create_directories(local_dir() / "folder");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* what;
    fs::path path;
    std::string error;
  } cases[] = {
      {"a FIFO without a writer", fifo, "打开文件失败：不是普通文件（命名管道）"},
      {"an endless device", "/dev/zero", "打开文件失败：不是普通文件（字符设备）"},
      {"a folder", local_dir() / "folder", "打开文件失败：Is a directory"},
  };
  const std::size_t faulty = 2 * std::max(4u, std::thread::hardware_concurrency()) + 1;
  unsigned seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = testing::pseudo_random_bytes(70'000, ++seed);
    const fs::path normal = local_dir() / ("normal-" + std::to_string(seed));
    testing::write_bytes(normal, content);

    std::vector<std::future<void>> jobs;
    for (std::size_t i = 0; i < faulty; ++i)
      jobs.push_back(start(c.path, "faulty-" + std::to_string(seed) + "-" + std::to_string(i)));
    jobs.push_back(start(normal, "normal-" + std::to_string(seed)));
    const bool ended = all_ended(jobs);
    if (!ended) {
      // Lets sends that wait for a writer go on, so that the test can end.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    ASSERT_TRUE(ended) << "a send never ended";

    for (std::size_t i = 0; i < faulty; ++i) {
      auto [name, payload] = outcome("faulty-" + std::to_string(seed) + "-" + std::to_string(i));
      EXPECT_EQ(name, "send-failed");
      EXPECT_EQ(payload["error"], c.error);
    }
    expect_normal_send_archived("normal-" + std::to_string(seed), content);
  }
  EXPECT_EQ(cloud_.files().size(), std::size(cases)) << "nothing of the faulty sends is archived";
}

// The file is read again for the upload: should it have been replaced by a
// FIFO after it was hashed, the upload fails instead of waiting for a writer.
TEST_F(SendJobTest, FileReplacedByAFifoBeforeTheUploadFails) {
  const fs::path path = local_dir() / "swapped";
  testing::write_bytes(path, "content of a file");
  DirectSender swap = deliver_now([path](AppStatePtr, const SendJob&,
                                         Uuid) -> awaitable<std::vector<std::string>> {
    fs::remove(path);
    ::mkfifo(path.c_str(), 0600);
    co_return std::vector<std::string>{};
  });
  const std::string content = testing::pseudo_random_bytes(5'000, 7);
  testing::write_bytes(local_dir() / "normal", content);
  std::vector<std::future<void>> jobs;
  jobs.push_back(start(path, "swapped", true, swap));
  jobs.push_back(start(local_dir() / "normal", "normal", true));
  const bool ended = all_ended(jobs);
  if (!ended) {
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  ASSERT_TRUE(ended) << "a send never ended";
  auto [name, payload] = outcome("swapped");
  EXPECT_EQ(name, "send-failed");
  EXPECT_EQ(payload["error"], "打开文件失败：不是普通文件（命名管道）");
  expect_normal_send_archived("normal", content);
}

// Only the size measured when the job starts is hashed and sent: a file whose
// size is another by the time it is read fails the job with a text that says
// so, while a normal send beside it finishes.
TEST_F(SendJobTest, FileThatChangesSizeFailsTheJob) {
  static constexpr std::uint64_t kHashReadBytes = TransferTuning{}.hash_block_bytes;
  static constexpr std::uint64_t kSize = kHashReadBytes + 17;  // more than one read block
  const std::string grown_error_start =
      "读取失败：文件大小在读取期间改变（开始时 " + std::to_string(kSize) + " 字节，现为 ";
  std::atomic<bool> stop_writer = false;
  std::jthread writer;
  const struct {
    const char* what;
    // Done once the job reports its hash phase, that is after the size was
    // measured and before the file is read.
    std::function<void(const fs::path&)> change;
    std::string error;  // whole text, or the start of it when it ends in "现为 "
  } cases[] = {
      {"one byte more",
       [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << 'x'; },
       grown_error_start + std::to_string(kSize + 1) + " 字节）"},
      {"one byte less", [](const fs::path& p) { fs::resize_file(p, kSize - 1); },
       grown_error_start + std::to_string(kSize - 1) + " 字节）"},
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }, grown_error_start + "0 字节）"},
      {"a block more", [](const fs::path& p) { fs::resize_file(p, kSize + kHashReadBytes); },
       grown_error_start + std::to_string(kSize + kHashReadBytes) + " 字节）"},
      {"keeps growing, like a log being written",
       [&](const fs::path& p) {
         std::ofstream(p, std::ios::app | std::ios::binary) << 'x';
         writer = std::jthread([p, &stop_writer] {
           std::ofstream out(p, std::ios::app | std::ios::binary);
           const std::string chunk(64 * 1024, 'y');
           for (int i = 0; i < 512 && !stop_writer; ++i)
             out.write(chunk.data(), chunk.size()).flush();
         });
       },
       grown_error_start},
  };
  unsigned seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++seed;
    const fs::path changing = local_dir() / ("changing-" + std::to_string(seed));
    testing::write_bytes(changing, testing::pseudo_random_bytes(kSize, seed));
    const std::string changing_id = "changing-" + std::to_string(seed);
    host_->on_event = [&](std::string_view name, const std::string& payload) {
      if (name != "send-progress") return;
      auto p = json::parse(payload);
      if (p["job_id"] == changing_id && p["phase"] == "hash") c.change(changing);
    };
    // A name of its own for each case: a folder holds one file of a name.
    const std::string content = testing::pseudo_random_bytes(3'000, seed + 1000);
    const fs::path normal = local_dir() / ("normal-" + std::to_string(seed));
    testing::write_bytes(normal, content);

    std::vector<std::future<void>> jobs;
    jobs.push_back(start(changing, changing_id));
    jobs.push_back(start(normal, "normal-" + std::to_string(seed)));
    const bool ended = all_ended(jobs);
    stop_writer = true;
    if (writer.joinable()) writer.join();
    host_->on_event = nullptr;
    ASSERT_TRUE(ended) << "a send never ended";

    auto [name, payload] = outcome(changing_id);
    EXPECT_EQ(name, "send-failed");
    const std::string error = payload["error"].get<std::string>();
    if (c.error.ends_with("现为 ")) {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    expect_normal_send_archived("normal-" + std::to_string(seed), content);
  }
}

// A file may say it is longer than what it holds (a kernel file claims a page
// and holds a line): the job fails with the sizes instead of sending a hash
// of other bytes than those uploaded.
TEST_F(SendJobTest, FileShorterThanItsSizeFailsTheJob) {
  const fs::path file = "/sys/devices/system/cpu/online";
  struct stat meta {};
  if (::stat(file.c_str(), &meta) != 0 || !S_ISREG(meta.st_mode) || meta.st_size == 0)
    GTEST_SKIP() << "no kernel file of that kind here";
  const std::string held = testing::read_bytes(file);
  ASSERT_LT(held.size(), static_cast<std::size_t>(meta.st_size));
  send(file, false);
  EXPECT_EQ(events_named("send-failed").at(0)["error"],
            "读取失败：文件大小在读取期间改变（开始时 " + std::to_string(meta.st_size) +
                " 字节，现为 " + std::to_string(held.size()) + " 字节）");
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

// A name that is not UTF-8 (Linux file names are bytes) goes as it is shown,
// with U+FFFD for each byte outside UTF-8.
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
      {"/tmp/\xff\xfe.bin", "\uFFFD\uFFFD.bin"},
      {"/tmp/caf\xe9-latin1.txt", "caf\uFFFD-latin1.txt"},
      {"/tmp/cut-\xe2\x82.txt", "cut-\uFFFD\uFFFD.txt"},
      {"/tmp/\xe9t\xe9/a.txt", "a.txt"},
      {"/tmp/文件.txt", "文件.txt"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(send_job_name(path), name) << path;
}

}  // namespace
}  // namespace parlaneo::desktop
