// The events of direct receptions and the record of files received directly:
// payloads, the map in memory, the record read at a start and written after
// receptions and at the end, and whether a recorded file is still whole.
#include "transfers/lan_reception.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "core/state.h"
#include "parlaneo/platform/gcc_warnings.h"
#include "test_support.h"
#include "transfers/lan_manager.h"

namespace parlaneo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::RecordingHost;
using testing::TempDir;

// A host whose application-data folder cannot be resolved.
class NoDataHost final : public AppHost {
 public:
  std::expected<void, std::string> deliver_event(std::string_view name, std::string payload,
                                                 std::string) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), std::move(payload));
    return {};
  }
  std::expected<fs::path, std::string> app_data_dir() override {
    return std::unexpected("no folder");
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

class LanReceptionTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  fs::path received(const std::string& name) const { return dir_.path() / "Downloads" / name; }

  lan::LanReceived reception(std::string name, fs::path path, std::string sha) {
    lan::LanReceived r;
    r.name = std::move(name);
    r.path = std::move(path);
    r.sha256 = std::move(sha);
    r.size = 3;
    return r;
  }

  // The receipts the record in the data folder holds once written.
  Receipts record_file() const {
    wait_for_direct_receipts();
    return ReceiptRecord(data()).load();
  }

  TempDir dir_;
  std::shared_ptr<RecordingHost> host_ = [this] {
    fs::create_directories(dir_.path() / "data");
    return std::make_shared<RecordingHost>(dir_.path() / "data");
  }();
  AppStatePtr st_ = std::make_shared<AppState>(host_, nullptr, ClientConfig{});
};

const std::string kSha(64, 'a');
const std::string kShaUpper(64, 'A');

TEST_F(LanReceptionTest, PayloadsCarryTheOfferedNameAndKeysInByteOrder) {
  on_lan_receive_progress(st_, "a/b.txt", 10, 30);
  on_lan_receive_failed(st_, "a/b.txt", "sha256 校验失败");
  on_lan_receive_complete(st_, reception("a/b.txt", received("ab.txt"), kSha));
  auto events = host_->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "receive-progress");
  EXPECT_EQ(events[0].second,
            R"({"bytes":10,"name":"a/b.txt","total":30,"transfer_id":"lan:a/b.txt"})");
  EXPECT_EQ(events[1].first, "receive-failed");
  EXPECT_EQ(events[1].second,
            R"({"error":"sha256 校验失败","name":"a/b.txt","transfer_id":"lan:a/b.txt"})");
  EXPECT_EQ(events[2].first, "receive-complete");
  EXPECT_EQ(events[2].second, R"({"direct":true,"name":"a/b.txt","path":")" +
                                  received("ab.txt").string() +
                                  R"(","transfer_id":"lan:a/b.txt"})");
}

// A download folder whose name is not UTF-8 (Linux file names are bytes):
// the event and the record keep the path's bytes, each such byte as the lone
// escape of that byte, so the page and the next start find the same file.
TEST_F(LanReceptionTest, SavedPathsThatAreNotUtf8KeepTheirBytes) {
  const fs::path folder = dir_.path() /
                          "T\xe9l\xe9"
                          "chargements";
  fs::create_directories(folder);
  const fs::path path = folder / "a.txt";
  std::ofstream(path) << "abc";
  on_lan_receive_complete(st_, reception("a.txt", path, kSha));

  const std::string escaped = dir_.path().string() + R"(/T\udce9l\udce9chargements/a.txt)";
  auto events = host_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, R"({"direct":true,"name":"a.txt","path":")" + escaped +
                                  R"(","transfer_id":"lan:a.txt"})");
  EXPECT_EQ(whole_direct_file(*st_, kSha, 3), path.string());

  wait_for_direct_receipts();
  std::ifstream in(data() / "direct_received.journal");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"" + kSha + "\":\"" + escaped + "\"}\n");
  EXPECT_EQ(record_file().at(kSha), path.string());
}

TEST_F(LanReceptionTest, ReceiptIsRecordedLowercaseAndTheNewerPathWins) {
  on_lan_receive_complete(st_, reception("x", received("x"), kShaUpper));
  EXPECT_EQ(st_->find_direct_received(kSha), received("x").string());
  EXPECT_EQ(record_file(), (Receipts{{kSha, received("x").string()}}));

  on_lan_receive_complete(st_, reception("x", received("x (1)"), kSha));
  EXPECT_EQ(record_file(), (Receipts{{kSha, received("x (1)").string()}}));
  const std::string compact = direct_received_json(st_->direct_received_snapshot());
  EXPECT_EQ(compact, "{\"" + kSha + "\":\"" + received("x (1)").string() + "\"}");
}

// The receipt is synced in the journal before the reception is reported (and
// before "done", which follows the callback's return).
TEST_F(LanReceptionTest, ReceiptIsInTheJournalBeforeTheReceptionIsReported) {
  std::optional<std::string> journal_then;
  host_->on_event = [&](std::string_view name, const std::string&) {
    if (name != "receive-complete") return;
    const Receipts on_disk = ReceiptRecord(data()).load();
    journal_then = on_disk.contains(kSha) ? on_disk.at(kSha) : "missing";
  };
  on_lan_receive_complete(st_, reception("x", received("x"), kSha));
  host_->on_event = nullptr;
  EXPECT_EQ(journal_then, received("x").string());
}

TEST_F(LanReceptionTest, RecordCarriesEntriesMergedEarlier) {
  std::ofstream(data() / "direct_received.json")
      << direct_received_json({{std::string(64, 'b'), "/old/path"}});
  merge_direct_received_file(st_);
  on_lan_receive_complete(st_, reception("x", received("x"), kSha));
  EXPECT_EQ(record_file(),
            (Receipts{{kSha, received("x").string()}, {std::string(64, 'b'), "/old/path"}}));
}

TEST_F(LanReceptionTest, WithoutDataFolderTheReceiptStaysInMemoryAndIsReported) {
  auto host = std::make_shared<NoDataHost>();
  auto st = std::make_shared<AppState>(host, nullptr, ClientConfig{});
  on_lan_receive_complete(st, reception("x", received("x"), kSha));
  EXPECT_EQ(st->find_direct_received(kSha), received("x").string());
  ASSERT_EQ(host->events.size(), 1u);
  EXPECT_EQ(host->events[0].first, "receive-complete");
  EXPECT_FALSE(fs::exists(data() / "direct_received.json"));
  EXPECT_FALSE(fs::exists(data() / "direct_received.journal"));
}

TEST_F(LanReceptionTest, ConcurrentCompletionsLoseNoRecord) {
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      std::string sha(64, '0');
      sha[0] = "0123456789abcdef"[i];
      // GCC 12 reports an overlapping copy inside std::string's operator+ that
      // cannot happen (a false -Wrestrict from its standard library).
      PARLANEO_GCC_WARNING_OFF("-Wrestrict")
      on_lan_receive_complete(st_, reception("f", received("f" + std::to_string(i)), sha));
      PARLANEO_GCC_WARNING_ON
    });
  }
  for (auto& t : threads) t.join();
  const Receipts file = record_file();
  EXPECT_EQ(file.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(file, st_->direct_received_snapshot());
}

TEST_F(LanReceptionTest, RecordedFileMustStillBeWhole) {
  fs::create_directories(dir_.path() / "Downloads");
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;  // nothing made: the file is gone
    std::uint64_t size;                         // as the pushed transfer announces it
    bool whole;
  };
  const fs::path target = dir_.path() / "elsewhere";
  std::ofstream(target) << "abc";
  const auto abc = [](const fs::path& p) { std::ofstream(p) << "abc"; };
  const Case cases[] = {
      {"regular file of its size", abc, 3, true},
      {"gone", [](const fs::path&) {}, 3, false},
      {"cut to nothing", [](const fs::path& p) { std::ofstream{p}; }, 3, false},
      {"cut short", [](const fs::path& p) { std::ofstream(p) << "ab"; }, 3, false},
      {"grown", [](const fs::path& p) { std::ofstream(p) << "abcd"; }, 3, false},
      {"announced larger", abc, 4, false},
      {"announced empty", abc, 0, false},
      {"a folder now", [](const fs::path& p) { fs::create_directory(p); }, 3, false},
      {"a link now", [&](const fs::path& p) { fs::create_symlink(target, p); }, 3, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sha(64, 'c');
    sha[0] = static_cast<char>('0' + n);
    // GCC 12 reports an overlapping copy inside std::string's operator+ that
    // cannot happen (a false -Wrestrict from its standard library).
    PARLANEO_GCC_WARNING_OFF("-Wrestrict")
    const fs::path path = received("r" + std::to_string(n++));
    PARLANEO_GCC_WARNING_ON
    c.make(path);
    st_->record_direct_received(sha, path.string());
    const auto want = c.whole ? std::optional(path.string()) : std::nullopt;
    EXPECT_EQ(whole_direct_file(*st_, sha, c.size), want);
    std::string upper = sha;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(whole_direct_file(*st_, upper, c.size), want);
  }
  EXPECT_FALSE(whole_direct_file(*st_, std::string(64, 'f'), 3));
}

TEST_F(LanReceptionTest, MergeKeepsWhatMemoryHolds) {
  st_->record_direct_received("aa", "/newer/a");
  std::ofstream(data() / "direct_received.json") << R"({"aa":"/older/a","bb":"/b"})";
  merge_direct_received_file(st_);
  EXPECT_EQ(st_->direct_received_snapshot(), (Receipts{{"aa", "/newer/a"}, {"bb", "/b"}}));

  std::ofstream(data() / "direct_received.json") << R"({"cc":"/c"} trailing)";
  merge_direct_received_file(st_);
  EXPECT_FALSE(st_->find_direct_received("cc"));
}

// A receipts file that is a FIFO is passed over instead of blocking sign-in.
TEST_F(LanReceptionTest, FileThatIsNotRegularIsPassedOver) {
  const fs::path file = data() / "direct_received.json";
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  merge_direct_received_file(st_);
  EXPECT_TRUE(st_->direct_received_snapshot().empty());
}

// A long history (a hundred thousand receipts, some 14 MB) is read at a start,
// and a burst of receptions after it only appends to the journal: the next
// start knows every receipt.
TEST_F(LanReceptionTest, LongHistorySurvivesAStartAndABurst) {
  constexpr int kSeeded = 100'000;
  constexpr int kBurst = 300;
  auto sha_of = [](int n) {
    std::string sha(64, '0');
    const std::string digits = std::to_string(n);
    sha.replace(sha.size() - digits.size(), digits.size(), digits);
    return sha;
  };
  Receipts seeded;
  for (int n = 0; n < kSeeded; ++n) {
    seeded.emplace(sha_of(n), (dir_.path() / "Downloads" / "Parlaneo" / "photo-").string() +
                                  std::to_string(n) + ".jpg");
  }
  const std::string seeded_text = direct_received_json(seeded);
  ASSERT_GT(seeded_text.size(), 10u << 20);
  std::ofstream(data() / "direct_received.json", std::ios::binary) << seeded_text;

  merge_direct_received_file(st_);
  EXPECT_EQ(st_->direct_received_snapshot().size(), static_cast<std::size_t>(kSeeded));
  Receipts want = seeded;
  for (int n = kSeeded; n < kSeeded + kBurst; ++n) {
    const fs::path path = received("burst-" + std::to_string(n));
    on_lan_receive_complete(st_, reception(path.filename().string(), path, sha_of(n)));
    want.emplace(sha_of(n), path.string());
  }
  wait_for_direct_receipts();

  std::ifstream in(data() / "direct_received.journal", std::ios::binary);
  const std::string journal((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), kBurst);
  EXPECT_LT(journal.size(), 200u * kBurst);

  auto next_start = std::make_shared<AppState>(host_, nullptr, ClientConfig{});
  merge_direct_received_file(next_start);
  EXPECT_EQ(next_start->direct_received_snapshot(), want);
}

// The end of the program writes the receipts still waiting for their write,
// without waiting out the gap between writes.
TEST_F(LanReceptionTest, FlushWritesWaitingReceiptsAtOnce) {
  ReceiptWrites writes(ReceiptTuning{.write_gap = std::chrono::hours(1)});
  const std::string other(64, 'b');
  writes.push(data(), std::pair(kSha, "/d/first"));
  writes.wait_written();
  writes.push(data(), std::pair(other, "/d/second"));
  EXPECT_TRUE(writes.flush(std::chrono::minutes(1)));
  EXPECT_EQ(ReceiptRecord(data()).load(), (Receipts{{kSha, "/d/first"}, {other, "/d/second"}}));
}

// A record whose journal cannot be written is not tried again at every
// write: the receipts that come meanwhile wait in the record until the retry
// (here an hour away), and the end of the program's flush tries at once.
TEST_F(LanReceptionTest, FailedWriteWaitsForItsRetryUnlessFlushed) {
  ReceiptWrites writes(ReceiptTuning{.write_gap = std::chrono::milliseconds(0),
                                     .retry_first = std::chrono::hours(1)});
  const fs::path journal = data() / ReceiptRecord::kJournalName;
  const std::string other(64, 'b');
  fs::create_directory(journal);
  writes.push(data(), std::pair(kSha, "/d/first"));
  writes.wait_written();
  fs::remove(journal);
  writes.push(data(), std::pair(other, "/d/second"));
  writes.wait_written();
  EXPECT_FALSE(fs::exists(journal)) << "tried again before its retry";
  EXPECT_TRUE(writes.flush(std::chrono::minutes(1)));
  EXPECT_EQ(ReceiptRecord(data()).load(), (Receipts{{kSha, "/d/first"}, {other, "/d/second"}}));
}

}  // namespace
}  // namespace parlaneo::desktop
