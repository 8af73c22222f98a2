/*
 * Answers the page's requests from a table of Brotli streams built into the program. serve_asset
 * cuts the path out of the URL, decodes it, turns it into a table key and tries fallback keys down
 * to "/index.html" before it gives up with status 500. EmbeddedAssets finds the entry by binary
 * search, so the table must be sorted by key, and decompresses it anew on each get. The content
 * type comes from the decoded bytes where they show a known format, otherwise from the requested
 * name.
 */
#include "window/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "parlaneo/common/utf8.h"

namespace parlaneo::desktop {

const EmbeddedAsset* EmbeddedAssets::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const EmbeddedAsset& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than the wanted one, which may be the end or a mere
  // neighbour, hence the comparison. The returned pointer refers to the table itself.
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

bool EmbeddedAssets::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  const EmbeddedAsset* entry = find(key);
  if (!entry) return std::nullopt;
  // A damaged stream also gives nullopt, so callers of get cannot tell it from a missing key.
  return brotli_decode(entry->stored);
}

const EmbeddedAssets& embedded_assets() {
  // Built on the first call and shared by later ones; C++ makes this initialization happen once
  // even with several threads.
  static const EmbeddedAssets table(web_asset_entries());
  return table;
}

std::optional<std::string> brotli_decode(std::string_view stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  // A first guess at the decoded size. It is at least 64 because an empty buffer could not grow by
  // doubling.
  std::string out(std::max<std::size_t>(stored.size(), 64), '\0');
  std::size_t written = 0;
  size_t available_in = stored.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stored.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    if (written == out.size()) out.resize(out.size() * 2);
    size_t available_out = out.size() - written;
    // Computed afresh in each round, since resize may have moved the buffer. The input pointer and
    // count are advanced by the decoder and carry over.
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + written;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    written = out.size() - available_out;
  }
  BrotliDecoderDestroyInstance(state);
  // A truncated stream ends the loop with a request for more input, and bytes left behind a
  // finished stream show in available_in; both are rejected.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  out.resize(written);
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters: "%41" becomes "A", while "%4" at the end or "%zz" is
    // copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// "/" + the path, backslashes read as "/" and runs of separators counted once.
std::string asset_key(std::string_view path) {
  // The leading "/" lets the same test swallow a separator at the start of the path: "a//b\c" and
  // "/a/b/c" both give "/a/b/c".
  std::string key = "/";
  for (char c : path) {
    if (c == '\\') c = '/';
    if (c == '/' && key.back() == '/') continue;
    key += c;
  }
  return key;
}

// Only the text is folded to lower case, so the prefix must be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The type of bytes whose first bytes show their format; empty when none does.
std::string sniff(std::string_view data) {
  struct Signature {
    std::size_t offset;
    std::string_view magic;
    std::string_view type;
  };
  // The first match wins. Entries that contain NUL bytes state their length, because a plain
  // literal would end at the first NUL.
  static constexpr std::array<Signature, 22> kSignatures{{
      {0, "\x89PNG\r\n\x1A\n", "image/png"},
      {0, "\xFF\xD8\xFF", "image/jpeg"},
      {0, "GIF87a", "image/gif"},
      {0, "GIF89a", "image/gif"},
      {0, "BM", "image/bmp"},
      {0, std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
      {8, "WEBP", "image/webp"},
      {8, "WAVE", "audio/wav"},
      {8, "AVI ", "video/x-msvideo"},
      {4, "ftyp", "video/mp4"},
      {0, "ID3", "audio/mpeg"},
      {0, "OggS", "audio/ogg"},
      {0, "fLaC", "audio/x-flac"},
      {0, "\x1A\x45\xDF\xA3", "video/webm"},
      {0, "%PDF-", "application/pdf"},
      {0, "PK\x03\x04", "application/zip"},
      {0, "\x1F\x8B", "application/gzip"},
      {0, "Rar!\x1A\x07", "application/vnd.rar"},
      {0, "7z\xBC\xAF\x27\x1C", "application/x-7z-compressed"},
      {0, std::string_view("\x00\x61sm", 4), "application/wasm"},
      {0, "\x7F" "ELF", "application/x-executable"},
      {0, "wOF2", "font/woff2"},
  }};
  for (const auto& s : kSignatures) {
    // The size test comes first, as substr throws when the offset lies beyond the end of short
    // data.
    if (data.size() >= s.offset + s.magic.size() &&
        data.substr(s.offset, s.magic.size()) == s.magic) {
      return std::string(s.type);
    }
  }
  std::string_view text = data;
  // A byte order mark and leading white space may precede the markup, so both are skipped before
  // the tags are compared.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\r' ||
                           text[0] == '\n' || text[0] == '\f')) {
    text.remove_prefix(1);
  }
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<!--"}) {
    if (starts_with_ci(text, tag)) return "text/html";
  }
  return {};
}

std::string type_by_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  // Without a dot the whole path is taken as the extension: "settings" matches nothing and ends as
  // text/html.
  std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"svg", "image/svg+xml"},
      {"json", "application/json"}, {"map", "application/json"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},       {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},
      {"xml", "application/xml"},   {"csv", "text/csv"},
  };
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return std::string(type);
  }
  return "text/html";
}

}  // namespace

std::string asset_content_type(std::string_view path, std::string_view bytes) {
  // SVG goes by its name alone, since a file that opens with a "<!--" comment would be sniffed as
  // HTML.
  if (!path.ends_with(".svg")) {
    std::string sniffed = sniff(bytes);
    if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
  }
  return type_by_extension(path);
}

ServedAsset serve_asset(const EmbeddedAssets& assets, std::string_view url,
                        std::string_view origin) {
  // 1-2: the path after the origin, without query and fragment.
  std::string_view text = url.substr(0, url.find_first_of("?#"));
  // Stays empty when the URL does not begin with the origin, which leads to index.html below.
  std::string_view raw;
  if (text.starts_with(origin)) raw = text.substr(origin.size());
  // 3: one trailing "/" less.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  // 4-5
  std::string path = common::utf8_lossy(percent_decode(raw));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  ServedAsset served;
  std::optional<std::string> bytes = assets.get(asset_key(path));
  // Follows each fallback so that it names the entry finally served. For "settings" the keys are
  // "/settings", "/settings.html", "/settings/index.html" and "/index.html".
  std::string found_key = asset_key(path);
  if (!bytes) {
    served.log.push_back({false, "Asset `" + path + "` not found; fallback to " + path + ".html"});
    found_key = asset_key(path + ".html");
    bytes = assets.get(found_key);
  }
  if (!bytes) {
    served.log.push_back(
        {false, "Asset `" + path + "` not found; fallback to " + path + "/index.html"});
    found_key = asset_key(path + "/index.html");
    bytes = assets.get(found_key);
  }
  if (!bytes) {
    served.log.push_back({false, "Asset `" + path + "` not found; fallback to index.html"});
    found_key = "/index.html";
    bytes = assets.get(found_key);
  }
  if (!bytes) {
    served.log.push_back({true, "asset not found: " + path});
    served.status = 500;
    served.content_type = "text/plain";
    served.body = "asset not found: " + path;
    return served;
  }
  // Judged by the requested path, not by found_key. When a missing "app.js" is answered with the
  // index page, its doctype makes the type text/html before the extension is consulted.
  served.content_type = asset_content_type(path, *bytes);
  // HTML is made valid UTF-8; other content leaves byte for byte as decoded.
  served.body = found_key.ends_with(".html") ? common::utf8_lossy(*bytes) : std::move(*bytes);
  return served;
}

}  // namespace parlaneo::desktop
