// Share links as a browser opens them: GET or HEAD /s/CODE answers anyone who
// has the link with the shared file as a download under its name, whole or one
// byte range, and refuses codes that never were, have expired or were revoked.
#include <boost/beast/core/string.hpp>
#include <boost/url/pct_string_view.hpp>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "impl.h"
#include "record_database.h"

namespace parlaneo::fake_cloud {

using namespace detail;
using StoredFile = FakeCloud::StoredFile;
using StoredShare = FakeCloud::StoredShare;

namespace {

constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// What a browser reads when the link leads nowhere.
Reply refusal(unsigned status, std::string_view text) {
  return Reply{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text) + "\n"};
}

// The type of the content, by the name's extension; anything unknown is bytes.
std::string content_type_of(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"txt", "text/plain"},       {"csv", "text/csv"},          {"pdf", "application/pdf"},
      {"json", "application/json"}, {"zip", "application/zip"},  {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},      {"mp3", "audio/mpeg"},        {"mp4", "video/mp4"},
  };
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot + 1);
    for (const auto& [known, type] : kTypes)
      if (boost::beast::iequals(extension, known)) return std::string(type);
  }
  return "application/octet-stream";
}

// Content-Disposition for a download under `name` (RFC 6266): an ASCII
// `filename` for old clients, in which every character outside printable ASCII
// and every one that some client reads as syntax or as a path becomes "_", then
// the exact name as UTF-8 in `filename*`, percent-encoded outside the attr-chars
// of RFC 8187.
std::string content_disposition(std::string_view name) {
  std::string fallback;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    const bool plain = c >= 0x20 && c < 0x7F && std::string_view("\"\\;%/").find(ch) ==
                                                    std::string_view::npos;
    fallback += plain ? ch : '_';
  }
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool attr_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') ||
                           std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos;
    if (attr_char) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

// A run of digits as a number; one too large for 64 bits reads as the largest.
std::optional<std::uint64_t> digits_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kNoLimit - digit) / 10 ? kNoLimit : value * 10 + digit;
  }
  return value;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// What a Range header asks of `size` bytes (RFC 9110, section 14): the whole
// content when the header is not a valid "bytes" range set or asks for more
// than one range (no multipart answers here), nothing when no range of the set
// is satisfiable, otherwise the one range, as first and last byte.
struct RangeAnswer {
  enum Kind { whole, part, unsatisfiable } kind = whole;
  std::uint64_t first = 0, last = 0;
};

RangeAnswer answer_range(std::string_view header, std::uint64_t size) {
  header = trim_ows(header);
  const auto eq = header.find('=');
  if (eq == std::string_view::npos || !boost::beast::iequals(header.substr(0, eq), "bytes"))
    return {};
  struct Asked {
    std::optional<std::uint64_t> first;  // none: a suffix range
    std::uint64_t last_or_suffix = 0;
  };
  std::vector<Asked> asked;
  std::string_view set = header.substr(eq + 1);
  while (true) {
    const auto comma = set.find(',');
    const std::string_view item = trim_ows(set.substr(0, comma));
    if (!item.empty()) {
      const auto dash = item.find('-');
      if (dash == std::string_view::npos) return {};
      const std::string_view before = item.substr(0, dash), after = item.substr(dash + 1);
      if (before.empty()) {
        auto suffix = digits_of(after);
        if (!suffix) return {};
        asked.push_back({std::nullopt, *suffix});
      } else {
        auto first = digits_of(before);
        auto last = after.empty() ? std::optional<std::uint64_t>(kNoLimit) : digits_of(after);
        if (!first || !last || *last < *first) return {};
        asked.push_back({first, *last});
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (asked.empty()) return {};
  bool satisfiable = false;
  for (const auto& one : asked)
    satisfiable = satisfiable || (one.first ? *one.first < size : one.last_or_suffix > 0);
  if (!satisfiable) return {RangeAnswer::unsatisfiable};
  // Several ranges, or a suffix of content that has no bytes, are answered whole.
  if (asked.size() > 1 || size == 0) return {};
  const Asked& one = asked.front();
  if (one.first) return {RangeAnswer::part, *one.first, std::min(one.last_or_suffix, size - 1)};
  return {RangeAnswer::part, size - std::min(one.last_or_suffix, size), size - 1};
}

bool expired(const StoredShare& share) {
  if (!share.expires_hours) return false;
  return now_unix() >= unix_of_rfc3339(share.created_at) + *share.expires_hours * 3600;
}

Reply serve_link(FakeCloud::Impl& impl, const Request& req) {
  std::string code;
  if (auto raw = req.param("code")) {
    auto pct = boost::urls::make_pct_string_view(*raw);
    if (pct) code = pct->decode();
  }
  std::lock_guard lock(impl.mu);
  const StoredShare* share = nullptr;
  for (const auto& [id, candidate] : impl.shares)
    if (candidate.code == code) share = &candidate;
  if (!share) {
    return impl.revoked_share_codes.contains(code) ? refusal(410, "此分享链接已被取消")
                                                   : refusal(404, "分享链接不存在");
  }
  if (expired(*share)) return refusal(410, "此分享链接已过期");
  auto file_it = impl.files.find(share->file_id);
  if (file_it == impl.files.end() || !file_it->second.complete ||
      impl.trash.contains(share->file_id))
    return refusal(404, "文件不存在");
  const StoredFile& file = file_it->second;

  // Ranges belong to GET alone, and If-Range names a validator this server
  // never hands out, so that it cannot match: the whole content then.
  RangeAnswer range;
  if (auto header = req.header("Range"); header && req.method == "GET" && !req.header("If-Range"))
    range = answer_range(*header, file.size);
  if (range.kind == RangeAnswer::unsatisfiable) {
    return Reply{416,
                 {{"Accept-Ranges", "bytes"},
                  {"Content-Range", "bytes */" + std::to_string(file.size)}},
                 {}};
  }
  Reply reply{200,
              {{"Content-Type", content_type_of(file.name)},
               {"Content-Disposition", content_disposition(file.name)},
               {"Accept-Ranges", "bytes"},
               {"X-Content-Type-Options", "nosniff"}},
              {}};
  attach_content_locked(impl, file, reply);
  if (range.kind == RangeAnswer::part) {
    reply.status = 206;
    reply.shared_offset = static_cast<std::size_t>(range.first);
    reply.shared_length = range.last - range.first + 1;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.last) + "/" +
                                                    std::to_string(file.size));
  }
  return reply;
}

}  // namespace

void register_share_link_routes(FakeCloud::Impl& impl) {
  for (const char* method : {"GET", "HEAD"})
    impl.builtin.add(method, "/s/{code}", [&impl](const Request& req) {
      return serve_link(impl, req);
    });
}

// ---- FakeCloud

bool FakeCloud::expire_share(std::string_view code) {
  std::lock_guard lock(impl_->mu);
  for (auto& [id, share] : impl_->shares) {
    if (share.code != code) continue;
    if (!share.expires_hours) share.expires_hours = 1;
    const std::int64_t created = now_unix() - *share.expires_hours * 3600 - 1;
    // Back in the form the records keep (RFC 3339, UTC).
    const std::time_t seconds = static_cast<std::time_t>(created);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    share.created_at = text;
    impl_->save_share_locked(share);
    return true;
  }
  return false;
}

}  // namespace parlaneo::fake_cloud
