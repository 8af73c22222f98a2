// The record of files received directly, as it lies in the application-data
// folder: "direct_received.json", one compact JSON object from a file's
// lowercase SHA-256 to the path it was saved under, and beside it
// "direct_received.journal", the receipts made since, one compact JSON object
// of one member a line. A reception only appends its line (receptions that
// end together share one write and one sync), so its cost does not grow with
// the record; the journal is folded into the JSON once it has outgrown it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <system_error>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parlaneo/platform/file_io.h"

namespace parlaneo::desktop {

// The sizes and intervals of the record, chosen with `bench/run-lan-folder`
// (figures in bench/README.md).
struct ReceiptTuning {
  // The least time from the start of one journal write to the next. None: a
  // receipt is written at once, and the receipts that come during a write go
  // together in the next (a group commit), so a reception waits for two
  // writes at most and receptions that end together share a sync.
  std::chrono::milliseconds write_gap{0};
  // How long a reception waits for its receipt's write before it answers
  // "done" all the same: a disk that hangs does not hold the sender.
  std::chrono::milliseconds receipt_wait{5000};
  // The journal is folded into the JSON once it holds more bytes than the
  // JSON and than this floor.
  std::uint64_t fold_floor_bytes = 1024 * 1024;
  // The largest record file (the JSON or the journal) that is read: a
  // receipt takes about 150 bytes, so this holds some seven million.
  std::uint64_t max_read_bytes = std::uint64_t{1} << 30;
  // How long the end of the program waits for receipts still on their way
  // to the journal.
  std::chrono::milliseconds exit_flush{2000};
  // After a failed append or fold the record is tried again after this
  // wait, doubled after each failure up to `retry_longest`; a full disk is
  // not written to every `write_gap`.
  std::chrono::milliseconds retry_first{1000};
  std::chrono::milliseconds retry_longest{60'000};
  // The most receipts a record keeps while its journal cannot be written;
  // the oldest go beyond it (they stay known in memory until the end).
  std::size_t max_unwritten = 100'000;
};

// Receipts by lowercase SHA-256: the saved path of each file.
using Receipts = std::map<std::string, std::string>;
using ReceiptList = std::vector<std::pair<std::string, std::string>>;

// Reads "direct_received.json" (or a journal line): one JSON object whose
// values are all strings. Nothing when the text is anything else.
std::optional<Receipts> parse_direct_received(std::string_view text);

// The compact JSON text of "direct_received.json" for a receipt map.
std::string direct_received_json(const Receipts& receipts);

// The record of one application-data folder. Its calls take turns, and
// appends, folds and loads also take turns with those of every other record
// of the same folder, in this process or another (an advisory lock on
// "direct_received.lock" beside the record), so that two programs on one
// data folder keep each other's receipts.
class ReceiptRecord {
 public:
  static constexpr std::string_view kFileName = "direct_received.json";
  static constexpr std::string_view kJournalName = "direct_received.journal";
  static constexpr std::string_view kLockName = "direct_received.lock";

  explicit ReceiptRecord(std::filesystem::path folder, ReceiptTuning tuning = {});

  // Reads the JSON, then the journal over it (a later receipt of the same
  // SHA-256 wins), after removing what a fold cut short left beside them. A
  // JSON that cannot be read whole (larger than the bound, not an object of
  // strings) or a journal larger than the bound is moved aside as
  // "<its name>.bad-<n>", with a warning, and never written again. A journal
  // with damaged lines stays where it is and its good lines count: the next
  // fold writes them into the JSON and only then moves it aside. A last
  // journal line without its line end (a write cut short) is passed over. A
  // file that cannot be read at all (not a regular file, no permission) is
  // left in place, and this record folds nothing until a later load reads it.
  Receipts load();

  // Appends one line per receipt to the journal and syncs it, together with
  // the receipts of earlier appends that failed (the newest `max_unwritten`);
  // false when this one failed too (its receipts are then tried again with
  // the next). A failure and the recovery from it are logged once each.
  bool append(const ReceiptList& receipts);
  // Keeps receipts for the next append without writing.
  void hold(const ReceiptList& receipts);
  // Receipts waiting for an append.
  std::size_t unwritten() const;

  // Whether the journal is to be folded now: the last load read every file
  // (or moved a damaged one aside), and the journal has outgrown the JSON,
  // holds a damaged line, or the JSON was moved aside.
  bool fold_due();

  // Writes the JSON together with every line of the journal over it, as they
  // lie on disk, then starts an empty journal (a damaged one is moved aside
  // once its good lines are in the JSON); false when the JSON could not be
  // written and synced (the journal then stays). A failure and the recovery
  // from it are logged once each.
  bool fold();

  std::filesystem::path file() const { return folder_ / kFileName; }
  std::filesystem::path journal() const { return folder_ / kJournalName; }

 private:
  // A record file's text; none when it is missing, was moved aside or cannot
  // be read at all, and only in the last case not `readable`.
  struct FileText {
    std::optional<std::string> text;
    bool readable;
  };
  // What a read of the journal found.
  struct JournalRead {
    bool readable = true;
    std::uint64_t bytes = 0;  // whole lines
    std::size_t first_bad = 0;  // the first damaged line, 0 when none
  };
  FileText read_text(const std::filesystem::path& path, bool aside_when_too_large);
  bool read_json(Receipts& into, bool aside_when_damaged);
  JournalRead read_journal(Receipts& into);
  // Whether the file went aside; a warning either way.
  bool move_aside(const std::filesystem::path& path, std::string_view why);
  void remove_cut_folds();
  // Takes the lock shared with the record's other writers; none when it
  // cannot be had (the call then goes on alone).
  platform::UniqueFd lock_folder();
  // Opens the journal when it is not open or was folded away by another
  // writer, and cuts off a last line cut short.
  std::error_code open_journal();
  std::error_code write_unwritten();
  // Logs a change of a write's state: a failure once, its end once.
  void note(bool& failing, std::string_view what, std::error_code ec);

  const std::filesystem::path folder_;
  const ReceiptTuning tuning_;
  mutable std::mutex mutex_;
  // Whether the last load read both files (or found them missing).
  bool loaded_ = false;
  // A damaged JSON was moved aside: the journal is to be written anew as it.
  bool moved_aside_ = false;
  // The journal holds a damaged line: its good lines are to go into the JSON.
  bool journal_damaged_ = false;
  bool folding_ = false;  // a fold reads the files
  bool append_failing_ = false;
  bool fold_failing_ = false;
  std::uint64_t json_bytes_ = 0;
  std::uint64_t journal_bytes_ = 0;
  platform::UniqueFd journal_fd_;
  std::deque<std::pair<std::string, std::string>> unwritten_;
  std::size_t dropped_ = 0;  // unwritten receipts let go since the last append
};

}  // namespace parlaneo::desktop
