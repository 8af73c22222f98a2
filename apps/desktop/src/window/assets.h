// The page served from the embedded asset table: lookup with decoding, the
// rule from a request URL to an asset, and the content type of the answer.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "window/asset_table.h"

namespace parlaneo::desktop {

// The origin under which the window loads the page.
inline constexpr std::string_view kAppScheme = "tessaro";
inline constexpr std::string_view kAppOrigin = "tessaro://localhost";
// The page's background (its stylesheet's --bg), which the window shows from
// its first frame on, before the page has drawn.
inline constexpr std::string_view kPageBackground = "#0f1115";

// A read-only view of a table sorted by key. Every lookup decodes afresh.
class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

  // The decoded bytes of the key's entry; nothing when the key is absent or
  // its stream does not decode.
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;

 private:
  const EmbeddedAsset* find(std::string_view key) const;
  std::span<const EmbeddedAsset> entries_;
};

// The table built into the program.
const EmbeddedAssets& embedded_assets();

// Decodes one Brotli stream; nothing when it is not a complete valid stream.
std::optional<std::string> brotli_decode(std::string_view stored);

struct AssetLogLine {
  bool error = false;  // error level, else debug
  std::string text;
};

struct ServedAsset {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<AssetLogLine> log;  // what the serving logged, in order
};

// Answers one request URL of the window from the table.
ServedAsset serve_asset(const EmbeddedAssets& assets, std::string_view url,
                        std::string_view origin = kAppOrigin);

// The content type of decoded bytes served for a requested path.
std::string asset_content_type(std::string_view path, std::string_view bytes);

}  // namespace parlaneo::desktop
