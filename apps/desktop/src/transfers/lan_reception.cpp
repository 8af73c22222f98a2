// The reception events of direct transfers, and the record of files received
// directly in memory and on its way to the application-data folder.
#include "transfers/lan_reception.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cloud/api.h"
#include "core/events.h"
#include "core/logging.h"
#include "core/services.h"
#include "parlaneo/common/hex.h"
#include "parlaneo/common/threads.h"
#include "parlaneo/platform/platform.h"
#include "transfers/downloader.h"

namespace parlaneo::desktop {

namespace {

using nlohmann::json;

std::string lan_transfer_id(const std::string& name) { return "lan:" + name; }

spdlog::logger& log() { return log_target("parlaneo_desktop::lan_reception"); }

// The record of each application-data folder, one for the process (another
// program on the same folder has its own: the records take turns through
// their lock file).
ReceiptRecord& receipt_record(const std::filesystem::path& folder) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::unique_ptr<ReceiptRecord>> records;
  std::lock_guard lock(mutex);
  auto& record = records[folder];
  if (!record) record = std::make_unique<ReceiptRecord>(folder);
  return *record;
}

// The process's writes once started; none before the first receipt or fold.
std::atomic<ReceiptWrites*> process_writes{nullptr};

}  // namespace

ReceiptWrites::ReceiptWrites(ReceiptTuning tuning)
    : tuning_(tuning), thread_(common::Threads::process().start("receipts", [this] { run(); })) {}

ReceiptWrites::~ReceiptWrites() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

ReceiptWrites& ReceiptWrites::process() {
  // Kept to the end of the process, which does not wait for it.
  static ReceiptWrites* writes = [] {
    auto* made = new ReceiptWrites();
    process_writes.store(made);
    return made;
  }();
  return *writes;
}

std::uint64_t ReceiptWrites::push(std::filesystem::path folder,
                                  std::optional<std::pair<std::string, std::string>> receipt) {
  std::uint64_t pushed = 0;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Job{std::move(folder), std::move(receipt)});
    pushed = ++pushed_;
  }
  changed_.notify_all();
  return pushed;
}

bool ReceiptWrites::wait_appended(std::uint64_t pushed, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return appended_ >= pushed; });
}

void ReceiptWrites::wait_written() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = pushed_;
  changed_.wait(lock, [&] { return done_ >= target; });
}

bool ReceiptWrites::flush(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = pushed_;
  ++flushes_;
  changed_.notify_all();
  // Taken after the flush began, with no retry waited out: held receipts too.
  const bool written = changed_.wait_for(lock, bound, [&] { return forced_ >= target; });
  --flushes_;
  return written;
}

std::chrono::steady_clock::time_point ReceiptWrites::earliest_retry() const {
  auto earliest = std::chrono::steady_clock::time_point::max();
  for (const auto& [folder, retry] : retries_) {
    if (retry.append.wait.count() > 0) earliest = std::min(earliest, retry.append.at);
    if (retry.fold.wait.count() > 0) earliest = std::min(earliest, retry.fold.at);
  }
  return earliest;
}

void ReceiptWrites::tried(Backoff& backoff, bool ok,
                          std::chrono::steady_clock::time_point now) const {
  if (ok) {
    backoff = {};
    return;
  }
  backoff.wait = backoff.wait.count() == 0
                     ? tuning_.retry_first
                     : std::min(backoff.wait * 2, tuning_.retry_longest);
  backoff.at = now + backoff.wait;
}

void ReceiptWrites::run() {
  std::unique_lock lock(mutex_);
  // A flush wants the receipts pushed before it written at once, held ones
  // included.
  auto flush_wanted = [&] { return flushes_ > 0 && forced_ < pushed_; };
  for (;;) {
    changed_.wait(lock, [&] {
      return stopping_ || !queue_.empty() || !retries_.empty() || flush_wanted();
    });
    if (stopping_) return;
    if (!flush_wanted()) {
      // The receptions that end within the gap share this write; with only
      // retries to make, the first of them is awaited, and a receipt that
      // comes meanwhile is written after the gap instead.
      auto next = last_write_ ? *last_write_ + tuning_.write_gap
                              : std::chrono::steady_clock::time_point{};
      const bool only_retries = queue_.empty();
      if (only_retries) next = std::max(next, earliest_retry());
      const bool woken = changed_.wait_until(lock, next, [&] {
        return stopping_ || flush_wanted() || (only_retries && !queue_.empty());
      });
      if (stopping_) return;
      if (woken && !flush_wanted()) continue;
    }
    last_write_ = std::chrono::steady_clock::now();
    std::vector<Job> batch = std::exchange(queue_, {});
    write(batch, lock, pushed_, flush_wanted());
  }
}

void ReceiptWrites::write(std::vector<Job>& batch, std::unique_lock<std::mutex>& lock,
                          std::uint64_t taken, bool force) {
  lock.unlock();
  // The receipts of each record in the order they came, and the records
  // whose failed writes are to be tried again.
  struct Pending {
    std::filesystem::path folder;
    ReceiptRecord* record;
    ReceiptList receipts;
  };
  std::vector<Pending> pending;
  auto pending_of = [&](const std::filesystem::path& folder) -> Pending& {
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](const Pending& p) { return p.folder == folder; });
    if (it == pending.end()) {
      it = pending.insert(pending.end(), Pending{folder, &receipt_record(folder), {}});
    }
    return *it;
  };
  for (Job& job : batch) {
    Pending& p = pending_of(job.folder);
    if (job.receipt) p.receipts.push_back(std::move(*job.receipt));
  }
  batch.clear();
  for (const auto& [folder, retry] : retries_) (void)pending_of(folder);

  const auto now = std::chrono::steady_clock::now();
  auto due = [&](const Backoff& backoff) {
    return force || backoff.wait.count() == 0 || now >= backoff.at;
  };
  for (Pending& p : pending) {
    Retry& retry = retries_[p.folder];
    if (due(retry.append)) {
      tried(retry.append, p.record->append(p.receipts), now);
    } else {
      p.record->hold(p.receipts);
    }
  }
  lock.lock();
  appended_ = taken;
  if (force) forced_ = taken;
  changed_.notify_all();
  lock.unlock();
  for (Pending& p : pending) {
    Retry& retry = retries_[p.folder];
    if (due(retry.fold) && p.record->fold_due()) tried(retry.fold, p.record->fold(), now);
    if (retry.append.wait.count() == 0 && retry.fold.wait.count() == 0) retries_.erase(p.folder);
  }
  lock.lock();
  done_ = taken;
  changed_.notify_all();
}

void merge_direct_received_file(const AppStatePtr& st) {
  auto folder = resolve_app_data_dir(st->app);
  if (!folder) return;
  ReceiptRecord& record = receipt_record(*folder);
  st->add_missing_direct_received(record.load());
  if (record.fold_due()) ReceiptWrites::process().push(std::move(*folder), std::nullopt);
}

void wait_for_direct_receipts() {
  if (ReceiptWrites* writes = process_writes.load()) writes->wait_written();
}

void flush_direct_receipts() {
  ReceiptWrites* writes = process_writes.load();
  if (writes && !writes->flush(ReceiptTuning{}.exit_flush)) {
    log().warn("退出时仍有直连接收记录未写入");
  }
}

std::optional<std::string> whole_direct_file(const AppState& st, std::string_view sha256,
                                             std::uint64_t size) {
  auto path = st.find_direct_received(common::ascii_lower(sha256));
  if (!path) return std::nullopt;
  struct stat meta;
  if (::lstat(path->c_str(), &meta) != 0 || !S_ISREG(meta.st_mode) ||
      static_cast<std::uint64_t>(meta.st_size) != size)
    return std::nullopt;
  return path;
}

void on_lan_receive_progress(const AppStatePtr& st, const std::string& name, std::uint64_t bytes,
                             std::uint64_t total) {
  emit_receive_progress(st->app, lan_transfer_id(name), name, bytes, total);
}

void on_lan_receive_complete(const AppStatePtr& st, lan::LanReceived received) {
  // The file and its name are on the disk by now. Its receipt is synced in
  // the record's journal before the reception is reported and before the
  // connection answers "done", which it does once this returns: a power cut
  // after "done" loses no receipt. Receptions that end while a write runs
  // share the next one.
  const std::string path = received.path.string();
  const std::string sha256 = common::ascii_lower(received.sha256);
  st->record_direct_received(sha256, path);
  if (auto folder = resolve_app_data_dir(st->app)) {
    ReceiptWrites& writes = ReceiptWrites::process();
    const ReceiptTuning tuning;
    if (!writes.wait_appended(writes.push(std::move(*folder), std::pair(sha256, path)),
                              tuning.receipt_wait)) {
      log().warn("直连接收记录 {} 毫秒内未写入，先行确认", tuning.receipt_wait.count());
    }
  }
  json payload = {{"direct", true},
                  {"name", received.name},
                  {"path", path},
                  {"transfer_id", lan_transfer_id(received.name)}};
  (void)emit_event(st->app, "receive-complete", json_text(payload));
}

void on_lan_receive_failed(const AppStatePtr& st, const std::string& name,
                           const std::string& error) {
  json payload = {{"error", error}, {"name", name}, {"transfer_id", lan_transfer_id(name)}};
  (void)emit_event(st->app, "receive-failed", json_text(payload));
}

}  // namespace parlaneo::desktop
