/*
 * Exercises request serving, table lookup and Brotli decoding on a small in-memory table, then
 * checks the table built into the program. A request goes from URL to path, from path through a
 * chain of candidate keys, and from the stored stream to a decoded body with a status, a content
 * type and log lines. The fixture compresses known texts, so a case can compare plain text with
 * what the lookup decodes. Each test that uses a fixture keeps it as a local beside the assets
 * made from it, so whatever the entries refer to outlives the lookups.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window/assets.h"

namespace parlaneo::desktop {
namespace {

std::string compress(const std::string& data) {
  // size goes in as the capacity of out and comes back as the number of bytes written, so the
  // resize has to follow the call. Without it the unused zero bytes would stay behind the stream
  // and count as trailing data, which brotli_decode has to refuse.
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

const std::string kPage = "<!doctype html><html lang=\"zh-CN\"><title>Tessaro</title></html>";
const std::string kScript = "import x from './y.js'; console.log(x);";
const std::string kStyle = "body{color:#e8eaf0}";
const std::string kDir = "<?xml version=\"1.0\" standalone=\"no\"?><svg class=\"icon\"></svg>";
const std::string kDocs = "<!DOCTYPE html><p>docs</p>";
const std::string kAbout = "<html>about</html>";
// These eight bytes are the PNG signature. The key /img/logo has no extension, so its type can
// come from the content alone.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "rest";
// 0xC3 opens a two-byte sequence that '(' cannot continue, and 0xFF never occurs in UTF-8. Each of
// the two becomes its own U+FFFD, and the parenthesis between them survives.
const std::string kBadUtf8Page = "<html>\xC3(\xFF</html>";

// A small table in the generated form: sorted keys, Brotli streams.
class Fixture {
 public:
  // Passing false leaves out /index.html, the last candidate of the lookup, so a miss ends in an
  // error instead of the page. Nothing here sorts the keys, so a new add has to go at its place in
  // ascending order.
  explicit Fixture(bool with_index = true) {
    add("/about.html", kAbout);
    add("/assets/index-abc.css", kStyle);
    add("/assets/index-abc.js", kScript);
    add("/bad.html", kBadUtf8Page);
    // Pushed by hand because add would compress the text into a valid stream. Both vectors still
    // grow by one, so a key and its data keep the same index.
    stored_.push_back("not a brotli stream");
    keys_.push_back("/broken.js");
    add("/docs/index.html", kDocs);
    add("/icons/dir.svg", kDir);
    add("/img/logo", kPng);
    if (with_index) add("/index.html", kPage);
    // Entries are built in a second pass, once both vectors have stopped growing, so a
    // reallocation cannot move a string that an entry may refer to.
    for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], stored_[i]});
  }
  EmbeddedAssets assets() const { return EmbeddedAssets(entries_); }

 private:
  void add(std::string key, const std::string& data) {
    keys_.push_back(std::move(key));
    stored_.push_back(compress(data));
  }
  std::vector<std::string> keys_;
  std::vector<std::string> stored_;
  std::vector<EmbeddedAsset> entries_;
};

// Keeps the order of the lines and drops their error flag, so a case can list its expected log as
// plain strings.
std::vector<std::string> texts(const std::vector<AssetLogLine>& log) {
  std::vector<std::string> out;
  for (const auto& line : log) out.push_back(line.text);
  return out;
}

// Each fallback adds one log line naming the candidate tried next. For /docs the exact key is
// missing, so docs.html is logged and tried; that is missing too, so docs/index.html is logged and
// found, which makes two lines. /settings goes one step further, to index.html, and makes three. A
// request answered by its first key logs nothing.
TEST(ServeAsset, RequestsReachTheirAssetsByTheLookupRule) {
  struct Case {
    const char* url;
    std::string body;
    const char* type;
    std::vector<std::string> log;
  };
  const std::string origin = "tessaro://localhost";
  // Paths are normalised before the lookup: %64 decodes to d, %5C to a backslash that counts as a
  // slash, doubled and trailing slashes are dropped, and a query or fragment is cut off. An empty
  // path means index.html and logs no fallback.
  const Case cases[] = {
      {"tessaro://localhost/", kPage, "text/html", {}},
      {"tessaro://localhost", kPage, "text/html", {}},
      {"tessaro://localhost/index.html", kPage, "text/html", {}},
      {"tessaro://localhost/index.html?v=2#top", kPage, "text/html", {}},
      {"tessaro://localhost/assets/index-abc.js", kScript, "text/javascript", {}},
      {"tessaro://localhost/assets/index-abc.css", kStyle, "text/css", {}},
      {"tessaro://localhost/icons/dir.svg", kDir, "image/svg+xml", {}},
      {"tessaro://localhost/icons/dir.svg/", kDir, "image/svg+xml", {}},
      {"tessaro://localhost/icons/%64ir.svg", kDir, "image/svg+xml", {}},
      {"tessaro://localhost/icons%5Cdir.svg", kDir, "image/svg+xml", {}},
      {"tessaro://localhost//icons//dir.svg", kDir, "image/svg+xml", {}},
      // A file signature decides before the extension.
      {"tessaro://localhost/img/logo", kPng, "image/png", {}},
      {"tessaro://localhost/about",
       kAbout,
       "text/html",
       {"Asset `about` not found; fallback to about.html"}},
      {"tessaro://localhost/docs",
       kDocs,
       "text/html",
       {"Asset `docs` not found; fallback to docs.html",
        "Asset `docs` not found; fallback to docs/index.html"}},
      {"tessaro://localhost/settings",
       kPage,
       "text/html",
       {"Asset `settings` not found; fallback to settings.html",
        "Asset `settings` not found; fallback to settings/index.html",
        "Asset `settings` not found; fallback to index.html"}},
      // The type follows the requested path, not the page found instead.
      {"tessaro://localhost/icons/none.svg",
       kPage,
       "image/svg+xml",
       {"Asset `icons/none.svg` not found; fallback to icons/none.svg.html",
        "Asset `icons/none.svg` not found; fallback to icons/none.svg/index.html",
        "Asset `icons/none.svg` not found; fallback to index.html"}},
      // A stream that does not decode counts as absent.
      {"tessaro://localhost/broken.js",
       kPage,
       "text/html",
       {"Asset `broken.js` not found; fallback to broken.js.html",
        "Asset `broken.js` not found; fallback to broken.js/index.html",
        "Asset `broken.js` not found; fallback to index.html"}},
      // Keys compare case-sensitively.
      {"tessaro://localhost/INDEX.HTML",
       kPage,
       "text/html",
       {"Asset `INDEX.HTML` not found; fallback to INDEX.HTML.html",
        "Asset `INDEX.HTML` not found; fallback to INDEX.HTML/index.html",
        "Asset `INDEX.HTML` not found; fallback to index.html"}},
      // Any other origin is the empty path.
      {"https://example.com/assets/index-abc.js", kPage, "text/html", {}},
      // Invalid UTF-8 in an HTML asset is replaced.
      {"tessaro://localhost/bad.html", "<html>\xEF\xBF\xBD(\xEF\xBF\xBD</html>", "text/html", {}},
  };
  Fixture fixture;
  const EmbeddedAssets assets = fixture.assets();
  for (const auto& c : cases) {
    const ServedAsset served = serve_asset(assets, c.url, origin);
    EXPECT_EQ(served.status, 200) << c.url;
    EXPECT_EQ(served.body, c.body) << c.url;
    EXPECT_EQ(served.content_type, c.type) << c.url;
    EXPECT_EQ(texts(served.log), c.log) << c.url;
  }
}

TEST(ServeAsset, WithoutThePageAMissingPathIsAnError) {
  struct Case {
    const char* url;
    const char* body;
  };
  // The message repeats the path after decoding: %E6%96%87 becomes one character, the malformed
  // %zz stays as written, and the lone byte 0xFF becomes U+FFFD. An empty path is reported as
  // index.html.
  const Case cases[] = {
      {"tessaro://localhost/settings", "asset not found: settings"},
      {"tessaro://localhost/", "asset not found: index.html"},
      {"tessaro://localhost/a%zzb", "asset not found: a%zzb"},
      {"tessaro://localhost/%E6%96%87", "asset not found: 文"},
      {"tessaro://localhost/%FFx", "asset not found: \xEF\xBF\xBDx"},
  };
  Fixture fixture(false);
  const EmbeddedAssets assets = fixture.assets();
  for (const auto& c : cases) {
    const ServedAsset served = serve_asset(assets, c.url);
    EXPECT_EQ(served.status, 500) << c.url;
    EXPECT_EQ(served.content_type, "text/plain") << c.url;
    EXPECT_EQ(served.body, c.body) << c.url;
    // Ends the test on an empty log, because calling back() on an empty vector is undefined.
    ASSERT_FALSE(served.log.empty()) << c.url;
    EXPECT_TRUE(served.log.back().error) << c.url;
    EXPECT_EQ(served.log.back().text, c.body) << c.url;
  }
  // Found assets are still served.
  EXPECT_EQ(serve_asset(assets, "tessaro://localhost/about.html").status, 200);
}

TEST(ServeAsset, EveryLookupDecodesAfresh) {
  Fixture fixture;
  const EmbeddedAssets assets = fixture.assets();
  auto first = assets.get("/assets/index-abc.js");
  auto second = assets.get("/assets/index-abc.js");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, kScript);
  EXPECT_EQ(*first, *second);
  // Both results are alive here, so different addresses prove separate buffers and not one shared
  // decoded copy.
  EXPECT_NE(first->data(), second->data());
  // get wants the whole key: a mere prefix of stored keys finds nothing, and no fallback is tried
  // at this level.
  EXPECT_FALSE(assets.get("/assets").has_value());
}

TEST(ServeAsset, DecoderRejectsTruncatedAndTrailingData) {
  // A long run of one character shrinks to a tiny stream, so the decoder has to produce far more
  // output than it is given as input.
  const std::string data(100000, 'x');
  const std::string stored = compress(data);
  EXPECT_EQ(brotli_decode(stored), data);
  // Without its last byte the stream is unfinished, and the answer must be no value rather than
  // partial text.
  EXPECT_FALSE(brotli_decode(stored.substr(0, stored.size() - 1)).has_value());
  EXPECT_FALSE(brotli_decode(stored + "junk").has_value());
}

TEST(EmbeddedTable, HoldsThePageItsScriptAndItsStylesheet) {
  const EmbeddedAssets& assets = embedded_assets();
  const auto page = assets.get("/index.html");
  ASSERT_TRUE(page.has_value());
  // Every file the page names is in the table and typed for the browser.
  for (const char* attribute : {"src=\"", "href=\""}) {
    for (std::size_t at = page->find(attribute); at != std::string::npos;
         at = page->find(attribute, at + 1)) {
      // The value starts right after the attribute text and its opening quote and runs to the next
      // quote. With src=" found at 10, five characters long, the key starts at 15.
      const std::size_t start = at + std::string(attribute).size();
      const std::string key = page->substr(start, page->find('"', start) - start);
      if (!key.starts_with("/")) continue;
      EXPECT_TRUE(assets.contains(key)) << key;
      const ServedAsset served = serve_asset(assets, "tessaro://localhost" + key);
      if (key.ends_with(".js")) {
        EXPECT_EQ(served.content_type, "text/javascript") << key;
      }
      if (key.ends_with(".css")) {
        EXPECT_EQ(served.content_type, "text/css") << key;
      }
    }
  }
  // The window's colour before the page draws is the page's own background.
  const std::size_t css_at = page->find(".css\"");
  ASSERT_NE(css_at, std::string::npos);
  // css_at is the dot of .css, and the last quote before it opens the attribute. In href="/a.css"
  // that quote is at 5 and the dot at 8, so the key starts at 6 and has 8 + 4 - 6 = 6 characters.
  const std::size_t css_start = page->rfind('"', css_at) + 1;
  const auto style = assets.get(page->substr(css_start, css_at + 4 - css_start));
  ASSERT_TRUE(style.has_value());
  const std::size_t bg = style->find("--bg:");
  ASSERT_NE(bg, std::string::npos);
  // Skips the five characters of --bg: and any spaces. The value ends at a semicolon or a closing
  // brace, since the last declaration of a CSS block may omit its semicolon.
  const std::size_t value = style->find_first_not_of(' ', bg + 5);
  EXPECT_EQ(style->substr(value, style->find_first_of(";}", value) - value), kPageBackground);
  for (const auto& hash : web_script_hashes()) {
    // A SHA-256 digest has 32 bytes, which is 44 characters in Base64. With the 8 characters of
    // 'sha256- and the closing quote that makes 53.
    EXPECT_EQ(hash.size(), 53u) << hash;
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'")) << hash;
  }
}

}  // namespace
}  // namespace parlaneo::desktop
