// What a direct reception over the LAN shows the user and leaves behind: the
// "receive-progress", "receive-complete" and "receive-failed" events and the
// record of files received directly ("direct_received.json"). The LAN service
// installs these as the callbacks of its listener, one set per service run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/state.h"
#include "parlaneo/lan/listen.h"

namespace parlaneo::desktop {

// After every data frame written: bytes received so far of `total`.
void on_lan_receive_progress(const AppStatePtr& st, const std::string& name, std::uint64_t bytes,
                             std::uint64_t total);
// Once a verified file lies under its final name and "done" went out.
void on_lan_receive_complete(const AppStatePtr& st, lan::LanReceived received);
// Once when an accepted reception fails.
void on_lan_receive_failed(const AppStatePtr& st, const std::string& name,
                           const std::string& error);

// The compact JSON text of "direct_received.json" for a receipt map.
std::string direct_received_json(const std::map<std::string, std::string>& receipts);

// The saved path of a file received directly with this SHA-256 (any letter
// case) while that file is still whole: a regular file at its recorded path
// of `size` bytes, the size the pushed transfer announces. A pushed transfer
// of a file that is not whole is downloaded instead of acknowledged.
std::optional<std::string> whole_direct_file(const AppState& st, std::string_view sha256,
                                             std::uint64_t size);

// Waits until the record file carries every receipt recorded so far (or its
// write failed): receipts are written on a thread of their own, after the
// reception was reported.
void wait_for_direct_receipts();

// The rewrites of one record file. Callers take turns, and each copies the
// receipts only once it is its turn, so the last write always carries the
// newest receipts and no write is interleaved with another; a caller whose
// receipt a write since carried already writes nothing, so that a burst of
// receptions costs a few writes of the whole record, not one each. A write
// begins at least `gap` after the one before it began, so that the record's
// syncs leave the disk to the received files' own.
class ReceiptFile {
 public:
  // Writes the record's text; false when it failed.
  using Write = std::function<bool(const std::string& text)>;
  explicit ReceiptFile(Write write, std::chrono::milliseconds gap = {})
      : write_(std::move(write)), gap_(gap) {}

  // Makes the file hold `path` under `sha256` by writing `receipts()` unless
  // the file holds it already; whether it wrote (or tried to).
  bool carry(const std::string& sha256, const std::string& path,
             const std::function<std::map<std::string, std::string>()>& receipts);

 private:
  Write write_;
  std::chrono::milliseconds gap_;
  std::mutex turn_;
  // What the file holds since its last successful write.
  std::map<std::string, std::string> held_;
  std::chrono::steady_clock::time_point last_write_{};
};

}  // namespace parlaneo::desktop
