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
  // The least time from the start of one journal write to the next: the
  // receipts of a folder of small files share a few syncs a second and leave
  // the disk to the received files' own.
  std::chrono::milliseconds write_gap{100};
  // The journal is folded into the JSON once it holds more bytes than the
  // JSON and than this floor.
  std::uint64_t fold_floor_bytes = 1024 * 1024;
  // The largest record file (the JSON or the journal) that is read: a
  // receipt takes about 150 bytes, so this holds some seven million.
  std::uint64_t max_read_bytes = std::uint64_t{1} << 30;
  // How long the end of the program waits for receipts still on their way
  // to the journal.
  std::chrono::milliseconds exit_flush{2000};
};

// Receipts by lowercase SHA-256: the saved path of each file.
using Receipts = std::map<std::string, std::string>;

// Reads "direct_received.json" (or a journal line): one JSON object whose
// values are all strings. Nothing when the text is anything else.
std::optional<Receipts> parse_direct_received(std::string_view text);

// The compact JSON text of "direct_received.json" for a receipt map.
std::string direct_received_json(const Receipts& receipts);

// The record of one application-data folder. Its calls take turns.
class ReceiptRecord {
 public:
  static constexpr std::string_view kFileName = "direct_received.json";
  static constexpr std::string_view kJournalName = "direct_received.journal";

  explicit ReceiptRecord(std::filesystem::path folder, ReceiptTuning tuning = {});

  // Reads the JSON, then the journal over it (a later receipt of the same
  // SHA-256 wins). A file that cannot be read whole (larger than the bound,
  // not a JSON object of strings, a journal line that is not one) is moved
  // aside as "<its name>.bad-<n>", with a warning, and never written again;
  // what could be read counts. A last journal line without its line end (a
  // write cut short) is passed over. A file that cannot be read at all (not a
  // regular file, no permission) is left in place, and this record folds
  // nothing until a later load reads it.
  Receipts load();

  // Appends one line per receipt to the journal and syncs it, together with
  // the receipts of earlier appends that failed; false when this one failed
  // too (its receipts are then tried again with the next).
  bool append(const std::vector<std::pair<std::string, std::string>>& receipts);

  // Whether the journal is to be folded now: the last load read every file
  // (or moved a damaged one aside), and the journal has outgrown the JSON or
  // a file was moved aside.
  bool fold_due();

  // Writes `receipts`, every receipt held, as the JSON, then starts an empty
  // journal; false when the JSON could not be written (the journal stays).
  bool fold(const Receipts& receipts);

  std::filesystem::path file() const { return folder_ / kFileName; }
  std::filesystem::path journal() const { return folder_ / kJournalName; }

 private:
  // A record file's text; none when it is missing, was moved aside or cannot
  // be read at all, and only in the last case not `readable`.
  struct FileText {
    std::optional<std::string> text;
    bool readable;
  };
  FileText read_text(const std::filesystem::path& path);
  bool read_json(Receipts& into);
  bool read_journal(Receipts& into);
  // Whether the file went aside; a warning either way.
  bool move_aside(const std::filesystem::path& path, std::string_view why);
  bool open_journal();

  const std::filesystem::path folder_;
  const ReceiptTuning tuning_;
  std::mutex mutex_;
  // Whether the last load read both files (or found them missing).
  bool loaded_ = false;
  // A damaged file was moved aside: what was read of it is to be written anew.
  bool moved_aside_ = false;
  std::uint64_t json_bytes_ = 0;
  std::uint64_t journal_bytes_ = 0;
  platform::UniqueFd journal_fd_;
  std::vector<std::pair<std::string, std::string>> unwritten_;
};

}  // namespace parlaneo::desktop
