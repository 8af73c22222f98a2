// The reception events of direct transfers and the record of files received
// directly, in memory and in "direct_received.json".
#include "transfers/lan_reception.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "cloud/api.h"
#include "core/events.h"
#include "parlaneo/common/hex.h"
#include "parlaneo/common/threads.h"
#include "parlaneo/platform/platform.h"
#include "transfers/downloader.h"

namespace parlaneo::desktop {

namespace {

using nlohmann::json;

std::string lan_transfer_id(const std::string& name) { return "lan:" + name; }

// The least time from the start of one write of a record file to the next: a
// folder of small files then writes its receipts a few times a second, not
// once a file.
constexpr std::chrono::milliseconds kReceiptWriteGap{100};

// The record file in `folder`, one writer per file for the process.
ReceiptFile& receipt_file(const std::filesystem::path& folder) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::unique_ptr<ReceiptFile>> files;
  const std::filesystem::path file = folder / "direct_received.json";
  std::lock_guard lock(mutex);
  auto& writer = files[file];
  if (!writer) {
    writer = std::make_unique<ReceiptFile>(
        [file](const std::string& text) {
          return platform::write_file_atomic(file, text, platform::FileProtection::plain)
              .has_value();
        },
        kReceiptWriteGap);
  }
  return *writer;
}

// A receipt to be carried by the record file in `folder`.
struct ReceiptJob {
  AppStatePtr st;
  std::filesystem::path folder;
  std::string sha256;
  std::string path;
};

void write_receipt(ReceiptJob& job) {
  auto receipts = [&job] { return job.st->direct_received_snapshot(); };
  receipt_file(job.folder).carry(job.sha256, job.path, receipts);
  job.st.reset();
}

// The receipts' writes, one after another on a thread of their own; the
// process keeps it to its end.
common::StageQueue<ReceiptJob>& receipt_writes() {
  static auto* stage =
      new common::StageQueue<ReceiptJob>(common::Threads::process(), "receipts", write_receipt);
  return *stage;
}

}  // namespace

void wait_for_direct_receipts() { receipt_writes().wait_below(1); }

bool ReceiptFile::carry(const std::string& sha256, const std::string& path,
                        const std::function<std::map<std::string, std::string>()>& receipts) {
  std::lock_guard turn(turn_);
  if (auto found = held_.find(sha256); found != held_.end() && found->second == path) return false;
  if (gap_.count() > 0) std::this_thread::sleep_until(last_write_ + gap_);
  last_write_ = std::chrono::steady_clock::now();
  auto now = receipts();
  if (write_(direct_received_json(now))) held_ = std::move(now);
  return true;
}

std::string direct_received_json(const std::map<std::string, std::string>& receipts) {
  json object = json::object();
  for (const auto& [sha, path] : receipts) object[sha] = path;
  return json_text(object);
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
  if (auto folder = resolve_app_data_dir(st->app))
    receipt_writes().push(ReceiptJob{st, std::move(*folder), sha256, path});
}

void on_lan_receive_failed(const AppStatePtr& st, const std::string& name,
                           const std::string& error) {
  json payload = {{"error", error}, {"name", name}, {"transfer_id", lan_transfer_id(name)}};
  (void)emit_event(st->app, "receive-failed", json_text(payload));
}

}  // namespace parlaneo::desktop
