#include "terminal_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <cstdint>
#include <iterator>

#include "parlaneo/common/utf8.h"

namespace parlaneo::fake_cloud {

namespace {

constexpr std::size_t kShownSecret = 6;

std::string pct_decoded(std::string_view raw) {
  auto decoded = boost::urls::make_pct_string_view(raw);
  return decoded ? decoded->decode() : std::string(raw);
}

// Whether a query parameter's value lets its holder in: tokens of every kind,
// passwords, keys, signatures, codes, and the QR sign-in's id (whose poll hands
// out a session). Names are compared percent-decoded, letter case aside.
bool is_secret_param(std::string_view raw_name) {
  std::string name = pct_decoded(raw_name);
  for (auto& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  for (std::string_view ending : {"token", "secret", "password", "passwd", "key", "signature"})
    if (name.ends_with(ending)) return true;
  for (std::string_view whole : {"sig", "code", "auth", "authorization", "qr_id", "session"})
    if (name == whole) return true;
  return false;
}

// The bytes as terminal text: UTF-8 characters as they are, and as "%XX"
// each byte that would be ambiguous in a query ("%", "&", "=", "+"), a
// control character (C0, DEL, C1) or not part of well-formed UTF-8.
std::string shown_text(std::string_view bytes) {
  std::string shown;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = common::utf8_sequence_at(bytes, at);
    const std::uint32_t c = length == 0 ? 0 : common::utf8_code_point(bytes, at, length);
    const bool plain = length > 0 && c >= 0x20 && !(c >= 0x7F && c < 0xA0) && c != '%' &&
                       c != '&' && c != '=' && c != '+';
    if (plain) {
      shown += bytes.substr(at, length);
      at += length;
      continue;
    }
    // A control character of two bytes shows both.
    for (std::size_t end = at + std::max<std::size_t>(length, 1); at < end; ++at)
      fmt::format_to(std::back_inserter(shown), "%{:02X}", static_cast<unsigned char>(bytes[at]));
  }
  return shown;
}

}  // namespace

std::string loggable_target(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  for (bool first = true;; first = false) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (!first) out += '&';
    const auto eq = param.find('=');
    if (eq == std::string_view::npos) {
      out += param;
    } else if (is_secret_param(param.substr(0, eq))) {
      // As sent, six characters (not bytes: a cut never splits one).
      const std::string_view value = param.substr(eq + 1);
      std::size_t end = 0;
      for (std::size_t shown = 0; end < value.size() && shown < kShownSecret; ++shown)
        for (++end; end < value.size() && (value[end] & 0xC0) == 0x80;) ++end;
      out += param.substr(0, eq + 1);
      out += value.substr(0, end);
      if (end < value.size()) out += "…";
    } else {
      out += param.substr(0, eq + 1);
      out += shown_text(pct_decoded(param.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string LineFolder::count_line(std::string_view line, std::size_t repeats) {
  return std::string(line) + " (" + std::to_string(repeats) +
         (repeats == 1 ? " more time)" : " more times)");
}

void LineFolder::report(Run& run, TimePoint now, std::vector<std::string>& out) {
  if (run.unreported == 0) return;
  out.push_back(count_line(run.line, run.unreported));
  run.unreported = 0;
  run.last_report = now;
}

std::vector<std::string> LineFolder::take(std::string_view line, TimePoint now, bool foldable) {
  std::vector<std::string> out;
  // Runs whose line has stopped coming end with their count.
  std::erase_if(runs_, [&](Run& run) {
    if (now - run.last_seen <= kRunGap) return false;
    report(run, now, out);
    return true;
  });
  if (foldable) {
    auto run = std::ranges::find(runs_, line, &Run::line);
    if (run != runs_.end()) {
      run->repeated = true;
      run->last_seen = now;
      ++run->unreported;
      if (now - run->last_report >= kReportEvery) report(*run, now, out);
      return out;
    }
  }
  // Another line: every run's count so far; a line that came only once has
  // no run any more, a poll goes on.
  std::erase_if(runs_, [&](Run& run) {
    report(run, now, out);
    return !run.repeated;
  });
  out.emplace_back(line);
  if (foldable) runs_.push_back(Run{std::string(line), now, now, 0, false});
  return out;
}

std::vector<std::string> LineFolder::idle(TimePoint now) {
  std::vector<std::string> out;
  for (auto& run : runs_)
    if (now - run.last_seen >= quiet_) report(run, now, out);
  return out;
}

std::optional<LineFolder::TimePoint> LineFolder::next_report() const {
  std::optional<TimePoint> due;
  for (const auto& run : runs_)
    if (run.unreported > 0 && (!due || run.last_seen + quiet_ < *due))
      due = run.last_seen + quiet_;
  return due;
}

}  // namespace parlaneo::fake_cloud
