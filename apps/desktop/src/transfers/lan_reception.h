// What a direct reception over the LAN shows the user and leaves behind: the
// "receive-progress", "receive-complete" and "receive-failed" events and the
// record of files received directly (receipt_record.h), read in at each start
// of the LAN service and written on a thread of its own. The LAN service
// installs the callbacks of its listener, one set per service run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/state.h"
#include "parlaneo/common/threads.h"
#include "parlaneo/lan/listen.h"
#include "transfers/receipt_record.h"

namespace parlaneo::desktop {

// After every data frame written: bytes received so far of `total`.
void on_lan_receive_progress(const AppStatePtr& st, const std::string& name, std::uint64_t bytes,
                             std::uint64_t total);
// Once a verified file lies under its final name, before "done" goes out: the
// file counts as received even when the sender never reads that answer.
void on_lan_receive_complete(const AppStatePtr& st, lan::LanReceived received);
// Once when an accepted reception fails.
void on_lan_receive_failed(const AppStatePtr& st, const std::string& name,
                           const std::string& error);

// The saved path of a file received directly with this SHA-256 (any letter
// case) while that file is still whole: a regular file at its recorded path
// of `size` bytes, the size the pushed transfer announces. A pushed transfer
// of a file that is not whole is downloaded instead of acknowledged.
std::optional<std::string> whole_direct_file(const AppState& st, std::string_view sha256,
                                             std::uint64_t size);

// Adds the receipts of the record in the application-data folder that memory
// does not hold yet (ReceiptRecord::load), and has its journal folded on the
// receipts' thread when that is due; a missing record changes nothing. It
// reads files: the LAN service runs it on the blocking pool.
void merge_direct_received_file(const AppStatePtr& st);

// Waits until every receipt recorded so far is in its record (or its write
// failed, or it waits in the record for the write's retry) and the folds it
// made due are done: receipts are written on a thread of their own.
void wait_for_direct_receipts();

// The receipts' writes: a thread of their own that appends the receipts of
// the receptions that ended since its last write to their record's journal,
// all with one sync (and, with a `write_gap`, at most once per gap), then folds a record
// whose fold is due. After a failed append or fold it waits before trying
// again (`retry_first`, doubled up to `retry_longest`); the receipts that come
// meanwhile wait in their record.
class ReceiptWrites {
 public:
  explicit ReceiptWrites(ReceiptTuning tuning = {});
  // Waits for the write in progress; receipts not taken yet stay unwritten.
  ~ReceiptWrites();
  ReceiptWrites(const ReceiptWrites&) = delete;
  ReceiptWrites& operator=(const ReceiptWrites&) = delete;

  // The process's writes, started on first use.
  static ReceiptWrites& process();

  // A receipt (SHA-256, saved path) for the record in `folder`; without one,
  // only a fold of that record when it is due. The number it was pushed as,
  // for wait_appended.
  std::uint64_t push(std::filesystem::path folder,
                     std::optional<std::pair<std::string, std::string>> receipt);
  // Waits until what was pushed as `pushed` is appended and synced (or its
  // write failed, or it waits in its record for the write's retry), at most
  // `bound`; false when it was not by then.
  bool wait_appended(std::uint64_t pushed, std::chrono::milliseconds bound);
  // See wait_for_direct_receipts.
  void wait_written();
  // Writes the receipts pushed so far without waiting out the gap or a
  // wait after a failure; false when they are not all written (or failed)
  // within `bound`.
  bool flush(std::chrono::milliseconds bound);

 private:
  struct Job {
    std::filesystem::path folder;
    std::optional<std::pair<std::string, std::string>> receipt;
  };
  // The wait before one kind of write to a record is tried again.
  struct Backoff {
    std::chrono::steady_clock::time_point at{};
    std::chrono::milliseconds wait{0};  // 0: the last try went through
  };
  struct Retry {
    Backoff append;
    Backoff fold;
  };
  void run();
  // Appends and folds, each unless it waits out its retry (`force`: none
  // waits).
  void write(std::vector<Job>& batch, std::unique_lock<std::mutex>& lock, std::uint64_t taken,
             bool force);
  std::chrono::steady_clock::time_point earliest_retry() const;
  void tried(Backoff& backoff, bool ok, std::chrono::steady_clock::time_point now) const;

  const ReceiptTuning tuning_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Job> queue_;
  std::uint64_t pushed_ = 0;    // receipts and folds pushed
  std::uint64_t appended_ = 0;  // of them, appended (or failed, or waiting out a retry)
  std::uint64_t done_ = 0;      // of them, appended (or failed, or waiting out a retry) and folded
  std::uint64_t forced_ = 0;    // of them, appended by a write that waited out no retry
  std::size_t flushes_ = 0;     // callers of flush waiting
  bool stopping_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_write_;
  // The records whose last append or fold failed; the thread's own.
  std::map<std::filesystem::path, Retry> retries_;
  common::JoinHandle thread_;  // last: started once everything it uses is there
};

}  // namespace parlaneo::desktop
