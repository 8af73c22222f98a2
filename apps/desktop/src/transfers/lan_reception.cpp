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

// The record of each application-data folder, one for the process. Its fold
// writes the receipts memory holds, which are every receipt of the record
// once the LAN service has merged it: one state per data folder.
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

void ReceiptWrites::push(AppStatePtr st, std::filesystem::path folder,
                         std::optional<std::pair<std::string, std::string>> receipt) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Job{std::move(st), std::move(folder), std::move(receipt)});
    ++pushed_;
  }
  changed_.notify_all();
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
  const bool written = changed_.wait_for(lock, bound, [&] { return appended_ >= target; });
  --flushes_;
  return written;
}

void ReceiptWrites::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // The receptions that end within the gap share this write; a flush cuts
    // the gap short.
    if (last_write_) {
      changed_.wait_until(lock, *last_write_ + tuning_.write_gap,
                          [&] { return stopping_ || flushes_ > 0; });
    }
    if (stopping_) return;
    last_write_ = std::chrono::steady_clock::now();
    std::vector<Job> batch = std::exchange(queue_, {});
    write(batch, lock, pushed_);
  }
}

void ReceiptWrites::write(std::vector<Job>& batch, std::unique_lock<std::mutex>& lock,
                          std::uint64_t taken) {
  lock.unlock();
  // The receipts of each record in the order they came, and the newest state
  // whose memory a fold writes.
  struct Pending {
    ReceiptRecord* record;
    AppStatePtr st;
    std::vector<std::pair<std::string, std::string>> receipts;
  };
  std::vector<Pending> pending;
  for (Job& job : batch) {
    ReceiptRecord* record = &receipt_record(job.folder);
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](const Pending& p) { return p.record == record; });
    if (it == pending.end()) it = pending.insert(pending.end(), Pending{record, nullptr, {}});
    it->st = std::move(job.st);
    if (job.receipt) it->receipts.push_back(std::move(*job.receipt));
  }
  batch.clear();
  for (Pending& p : pending) {
    if (!p.receipts.empty()) (void)p.record->append(p.receipts);
  }
  lock.lock();
  appended_ = taken;
  changed_.notify_all();
  lock.unlock();
  for (Pending& p : pending) {
    if (p.record->fold_due()) (void)p.record->fold(p.st->direct_received_snapshot());
  }
  pending.clear();  // lets the states go
  lock.lock();
  done_ = taken;
  changed_.notify_all();
}

void merge_direct_received_file(const AppStatePtr& st) {
  auto folder = resolve_app_data_dir(st->app);
  if (!folder) return;
  ReceiptRecord& record = receipt_record(*folder);
  st->add_missing_direct_received(record.load());
  if (record.fold_due()) ReceiptWrites::process().push(st, std::move(*folder), std::nullopt);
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
  // The file and its name are on the disk by now: it is reported at once, and
  // its receipt then written, with those of the receptions that end meanwhile,
  // on the receipts' thread.
  const std::string path = received.path.string();
  const std::string sha256 = common::ascii_lower(received.sha256);
  st->record_direct_received(sha256, path);
  json payload = {{"direct", true},
                  {"name", received.name},
                  {"path", path},
                  {"transfer_id", lan_transfer_id(received.name)}};
  (void)emit_event(st->app, "receive-complete", json_text(payload));
  if (auto folder = resolve_app_data_dir(st->app)) {
    ReceiptWrites::process().push(st, std::move(*folder), std::pair(sha256, path));
  }
}

void on_lan_receive_failed(const AppStatePtr& st, const std::string& name,
                           const std::string& error) {
  json payload = {{"error", error}, {"name", name}, {"transfer_id", lan_transfer_id(name)}};
  (void)emit_event(st->app, "receive-failed", json_text(payload));
}

}  // namespace parlaneo::desktop
