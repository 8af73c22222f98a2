// Building request paths from ids and other texts that must stay inside one
// path segment or one query value, whatever characters they hold.
#pragma once

#include <string>
#include <string_view>

namespace parlaneo::desktop {

// One path segment or query value: ASCII letters, digits and "-._~" stay,
// every other byte becomes "%XX" (uppercase hexadecimal). Ids of letters,
// digits and hyphens go out unchanged; "/", "?", "#" and ".." cannot change
// the request target.
std::string encode_segment(std::string_view text);

// Every byte as "%XX", letters and digits included (the search text).
std::string encode_all_bytes(std::string_view text);

// `prefix`, the encoded `id`, then `suffix`:
// api_path("/api/v1/files/", id, "/download").
std::string api_path(std::string_view prefix, std::string_view id, std::string_view suffix = {});

}  // namespace parlaneo::desktop
