// The record of files received directly on disk: the JSON, its journal, the
// fold of one into the other, and the damaged files kept aside.
#include "transfers/receipt_record.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "core/logging.h"
#include "parlaneo/common/escaped_json.h"
#include "parlaneo/common/utf8.h"
#include "parlaneo/platform/platform.h"

namespace parlaneo::desktop {

namespace {

namespace fs = std::filesystem;

spdlog::logger& log() { return log_target("parlaneo_desktop::receipt_record"); }

// One member of the record: the SHA-256 and the path as JSON strings, a path
// that is not UTF-8 kept in escapes of its bytes.
void append_member(std::string& out, std::string_view sha256, std::string_view path) {
  common::append_escaped_json_string(out, sha256);
  out.push_back(':');
  common::append_escaped_json_string(out, path);
}

// Where the journal's last whole line ends: past its last line end, or 0.
std::expected<std::uint64_t, std::error_code> whole_lines_end(const fs::path& journal,
                                                              std::uint64_t size) {
  if (size == 0) return 0;
  auto fd = platform::open_regular_file(journal);
  if (!fd) return std::unexpected(fd.error());
  std::array<char, 4096> block{};
  for (std::uint64_t end = size; end > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end, block.size()));
    if (auto read = platform::read_exact_at(fd->get(), std::span(block.data(), n), end - n);
        !read) {
      return std::unexpected(read.error());
    }
    for (std::size_t i = n; i > 0; --i) {
      if (block[i - 1] == '\n') return end - n + i;
    }
    end -= n;
  }
  return 0;
}

// Reads a record's JSON straight into receipts, without a tree between (a
// long record is read at every start): one object of strings, with white
// space around it and nothing after it, read as parse_escaped_json reads
// it, a lone escape \udc80-\udcff standing for that byte; a later member of
// a key replaces an earlier one.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : text_(text) {}

  std::optional<Receipts> receipts() {
    Receipts out;
    skip_space();
    if (!take('{')) return std::nullopt;
    skip_space();
    if (!take('}')) {
      for (;;) {
        std::string sha256, path;
        if (!string(sha256)) return std::nullopt;
        skip_space();
        if (!take(':')) return std::nullopt;
        skip_space();
        if (!string(path)) return std::nullopt;
        // The record is written in key order: the end is where each goes.
        out.insert_or_assign(out.end(), std::move(sha256), std::move(path));
        skip_space();
        if (take('}')) break;
        if (!take(',')) return std::nullopt;
        skip_space();
      }
    }
    skip_space();
    if (at_ != text_.size()) return std::nullopt;
    return out;
  }

 private:
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  bool string(std::string& out) {
    if (!take('"')) return false;
    for (;;) {
      const std::size_t run = at_;
      while (at_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++at_;
      }
      out.append(text_.substr(run, at_ - run));
      if (at_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t length = common::utf8_sequence_at(text_, at_);
        if (length == 0) return false;
        out.append(text_.substr(at_, length));
        at_ += length;
        continue;
      }
      if (!escape(out)) return false;
    }
  }

  bool escape(std::string& out) {
    if (at_ + 1 >= text_.size()) return false;
    if (const auto letter = common::json_short_escape(text_[at_ + 1])) {
      out.push_back(*letter);
      at_ += 2;
      return true;
    }
    const long unit = common::hex_escape_at(text_, at_);
    if (unit < 0) return false;
    at_ += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // Only a pair makes a character.
      const long low = common::hex_escape_at(text_, at_);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      at_ += 6;
      common::append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                                   (static_cast<std::uint32_t>(low) - 0xDC00));
      return true;
    }
    if (unit >= 0xDC80 && unit <= 0xDCFF) {
      out.push_back(static_cast<char>(unit & 0xFF));
      return true;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    common::append_utf8(out, static_cast<std::uint32_t>(unit));
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<Receipts> parse_direct_received(std::string_view text) {
  return RecordReader(text).receipts();
}

std::string direct_received_json(const Receipts& receipts) {
  std::string out = "{";
  for (const auto& [sha256, path] : receipts) {
    if (out.size() > 1) out.push_back(',');
    append_member(out, sha256, path);
  }
  out.push_back('}');
  return out;
}

ReceiptRecord::ReceiptRecord(fs::path folder, ReceiptTuning tuning)
    : folder_(std::move(folder)), tuning_(tuning) {}

platform::UniqueFd ReceiptRecord::lock_folder() {
  const fs::path path = folder_ / kLockName;
  platform::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(0600)));
  if (!fd) return {};
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return {};
  }
  // Closing the descriptor lets the lock go.
  return fd;
}

void ReceiptRecord::remove_cut_folds() {
  // A fold writes its JSON beside the record's and renames it over; one that
  // was cut short left that file.
  for (const fs::path& path : platform::remove_files_left_beside(file())) {
    log().info("已删除中断的直连接收记录合并留下的临时文件 {}", path.string());
  }
}

Receipts ReceiptRecord::load() {
  std::lock_guard lock(mutex_);
  const platform::UniqueFd held = lock_folder();
  // Another writer's fold may have replaced the journal: the next append
  // opens it anew.
  journal_fd_.reset();
  remove_cut_folds();
  Receipts receipts;
  const bool json_read = read_json(receipts, true);
  const JournalRead journal = read_journal(receipts);
  journal_bytes_ = journal.bytes;
  journal_damaged_ = journal.first_bad != 0;
  if (journal_damaged_) {
    log().warn("直连接收记录 {} 第 {} 行不是接收记录；其余各行照常读取，合并入 {} 后另存",
               this->journal().string(), journal.first_bad, file().string());
  }
  loaded_ = json_read && journal.readable;
  return receipts;
}

ReceiptRecord::FileText ReceiptRecord::read_text(const fs::path& path, bool aside_when_too_large) {
  auto text = platform::read_file(path, tuning_.max_read_bytes);
  if (text) return {std::move(*text), true};
  if (text.error() == std::errc::no_such_file_or_directory) return {std::nullopt, true};
  if (text.error() == platform::FileError::too_large && aside_when_too_large) {
    return {std::nullopt, move_aside(path, fmt::format("超过 {} 字节", tuning_.max_read_bytes))};
  }
  // A fold that cannot read it logs its own failure, once.
  if (!folding_) log().warn("无法读取直连接收记录 {}: {}", path.string(), text.error().message());
  return {std::nullopt, false};
}

bool ReceiptRecord::read_json(Receipts& into, bool aside_when_damaged) {
  json_bytes_ = 0;
  auto [text, readable] = read_text(file(), aside_when_damaged);
  if (!text) return readable;
  auto receipts = parse_direct_received(*text);
  if (!receipts) {
    return aside_when_damaged && move_aside(file(), "不是以字符串为值的 JSON 对象");
  }
  json_bytes_ = text->size();
  into = std::move(*receipts);
  return true;
}

ReceiptRecord::JournalRead ReceiptRecord::read_journal(Receipts& into) {
  JournalRead read;
  auto [text, readable] = read_text(journal(), true);
  read.readable = readable;
  if (!text) return read;
  std::string_view rest = *text;
  std::size_t line = 0;
  // Only lines with their line end count: the rest was cut short.
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    ++line;
    auto receipts = parse_direct_received(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    if (!receipts) {
      if (read.first_bad == 0) read.first_bad = line;
      continue;
    }
    for (auto& [sha256, path] : *receipts) into.insert_or_assign(sha256, std::move(path));
  }
  read.bytes = text->size() - rest.size();
  return read;
}

bool ReceiptRecord::move_aside(const fs::path& path, std::string_view why) {
  for (int n = 1; n <= 1000; ++n) {
    fs::path aside = path;
    aside += ".bad-" + std::to_string(n);
    const std::error_code ec = platform::rename_no_replace(path, aside);
    if (!ec) {
      if (const std::error_code synced = platform::sync_folder(folder_)) {
        log().warn("直连接收记录 {} 无法完整读取（{}），已另存为 {}，但文件夹未能同步: {}",
                   path.string(), why, aside.string(), synced.message());
      } else {
        log().warn("直连接收记录 {} 无法完整读取（{}），已另存为 {}", path.string(), why,
                   aside.string());
      }
      if (path == file()) moved_aside_ = true;
      return true;
    }
    if (ec != std::errc::file_exists) {
      log().warn("直连接收记录 {} 无法完整读取（{}），也无法另存: {}", path.string(), why,
                 ec.message());
      return false;
    }
  }
  log().warn("直连接收记录 {} 无法完整读取（{}），另存的名字都已占用", path.string(), why);
  return false;
}

void ReceiptRecord::note(bool& failing, std::string_view what, std::error_code ec) {
  if (ec && !failing) {
    log().warn("直连接收记录{}失败，稍后重试: {}", what, ec.message());
  } else if (!ec && failing) {
    log().info("直连接收记录{}已恢复", what);
  }
  failing = static_cast<bool>(ec);
}

std::error_code ReceiptRecord::open_journal() {
  struct stat meta {};
  if (journal_fd_) {
    // Folded away by another writer (unlinked, or a new journal in its place).
    struct stat named {};
    if (::fstat(journal_fd_.get(), &meta) != 0 || meta.st_nlink == 0 ||
        ::stat(journal().c_str(), &named) != 0 || named.st_ino != meta.st_ino ||
        named.st_dev != meta.st_dev) {
      journal_fd_.reset();
    }
  }
  if (!journal_fd_) {
    auto fd = platform::open_file(journal(), platform::OpenFor::append_or_create);
    if (!fd) return fd.error();
    if (::fstat(fd->get(), &meta) != 0) return std::error_code(errno, std::generic_category());
    // A journal made here is in its folder for good only once the folder is
    // synced; until then it is opened anew for each append.
    if (meta.st_size == 0) {
      if (std::error_code ec = platform::sync_folder(folder_)) return ec;
    }
    journal_fd_ = std::move(*fd);
    journal_bytes_ = ~std::uint64_t{0};  // unknown: its end is looked at below
  }
  const auto size = static_cast<std::uint64_t>(meta.st_size);
  if (size == journal_bytes_) return {};
  // Another writer's lines, or a line cut short (a crash, a failed write),
  // which goes, so that the next one starts on a line of its own.
  auto keep = whole_lines_end(journal(), size);
  if (!keep) return keep.error();
  if (*keep < size && ::ftruncate(journal_fd_.get(), static_cast<off_t>(*keep)) != 0) {
    return std::error_code(errno, std::generic_category());
  }
  journal_bytes_ = *keep;
  return {};
}

void ReceiptRecord::hold(const ReceiptList& receipts) {
  std::lock_guard lock(mutex_);
  unwritten_.insert(unwritten_.end(), receipts.begin(), receipts.end());
  if (unwritten_.size() <= tuning_.max_unwritten) return;
  const std::size_t over = unwritten_.size() - tuning_.max_unwritten;
  unwritten_.erase(unwritten_.begin(), unwritten_.begin() + static_cast<std::ptrdiff_t>(over));
  if (dropped_ == 0) {
    log().warn("直连接收记录 {} 未能写入的接收记录超过 {} 条，较早的只留在内存中",
               journal().string(), tuning_.max_unwritten);
  }
  dropped_ += over;
}

std::size_t ReceiptRecord::unwritten() const {
  std::lock_guard lock(mutex_);
  return unwritten_.size();
}

std::error_code ReceiptRecord::write_unwritten() {
  const platform::UniqueFd held = lock_folder();
  if (std::error_code ec = open_journal()) {
    journal_fd_.reset();
    return ec;
  }
  std::string lines;
  for (const auto& [sha256, path] : unwritten_) {
    lines.push_back('{');
    append_member(lines, sha256, path);
    lines += "}\n";
  }
  const platform::WriteResult written = platform::write_all(journal_fd_.get(), lines);
  std::error_code ec = written.error;
  if (!ec) ec = platform::sync_data(journal_fd_.get());
  if (ec) {
    // Opened again, the journal loses the line this write may have cut short.
    journal_fd_.reset();
    return ec;
  }
  journal_bytes_ += lines.size();
  struct stat meta {};
  if (::stat(file().c_str(), &meta) == 0) json_bytes_ = static_cast<std::uint64_t>(meta.st_size);
  unwritten_.clear();
  dropped_ = 0;
  return {};
}

bool ReceiptRecord::append(const ReceiptList& receipts) {
  hold(receipts);
  std::lock_guard lock(mutex_);
  if (unwritten_.empty()) return true;
  const std::error_code ec = write_unwritten();
  note(append_failing_, "追加", ec);
  return !ec;
}

bool ReceiptRecord::fold_due() {
  std::lock_guard lock(mutex_);
  return loaded_ && (moved_aside_ || journal_damaged_ || fold_failing_ ||
                     journal_bytes_ > std::max(json_bytes_, tuning_.fold_floor_bytes));
}

bool ReceiptRecord::fold() {
  std::lock_guard lock(mutex_);
  if (!loaded_) return false;
  const platform::UniqueFd held = lock_folder();
  // The record as it lies on disk, with the lines other writers appended.
  Receipts receipts;
  folding_ = true;
  const bool json_read = read_json(receipts, true);
  const JournalRead journal = json_read ? read_journal(receipts) : JournalRead{.readable = false};
  folding_ = false;
  if (!journal.readable) {
    note(fold_failing_, "合并", std::make_error_code(std::errc::io_error));
    return false;
  }
  const std::string text = direct_received_json(receipts);
  // Synced, folder included, before the journal goes: its receipts are on
  // disk in one of the two at every moment.
  if (auto written = platform::write_file_atomic(file(), text, platform::FileProtection::plain);
      !written) {
    note(fold_failing_, "合并", written.error());
    return false;
  }
  json_bytes_ = text.size();
  moved_aside_ = false;
  journal_fd_.reset();
  if (journal.first_bad != 0) {
    // Its good lines are in the JSON now; the damaged one is kept to be looked at.
    if (!move_aside(this->journal(), fmt::format("第 {} 行不是接收记录", journal.first_bad))) {
      note(fold_failing_, "合并", std::make_error_code(std::errc::io_error));
      return false;
    }
  } else if (::unlink(this->journal().c_str()) != 0 && errno != ENOENT) {
    note(fold_failing_, "合并", std::error_code(errno, std::generic_category()));
    return false;
  } else if (std::error_code ec = platform::sync_folder(folder_)) {
    // The journal may come back after a power cut: its lines are in the JSON.
    note(fold_failing_, "合并", ec);
    return false;
  }
  journal_damaged_ = false;
  journal_bytes_ = 0;
  note(fold_failing_, "合并", {});
  return true;
}

}  // namespace parlaneo::desktop
