// The page's files as the build stored them: one Brotli stream per file under
// its key ("/index.html", "/assets/app.js"), sorted by key.
#pragma once

#include <span>
#include <string_view>

namespace parlaneo::desktop {

struct EmbeddedAsset {
  std::string_view key;
  std::string_view stored;  // one Brotli stream (RFC 7932)
};

// The table generated from the web build's output folder.
std::span<const EmbeddedAsset> web_asset_entries();
// Content-security sources of the script bundle: "'sha256-<base64>'".
std::span<const std::string_view> web_script_hashes();

// The window icon's PNG images, by "/<size>.png", stored the same way.
std::span<const EmbeddedAsset> icon_asset_entries();

}  // namespace parlaneo::desktop
