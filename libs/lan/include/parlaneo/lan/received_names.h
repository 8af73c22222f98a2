// The name under which a file that another system sends is stored: a peer's offer, or
// a transfer the server pushes.
#pragma once

#include <string>
#include <string_view>

namespace parlaneo::lan {

// The stored name of an offered file: drops U+0000–U+001F, U+007F–U+009F, "/", ":" and
// "\"; "file" when nothing remains or the result is "." or "..".
std::string sanitize_file_name(std::string_view name);

}  // namespace parlaneo::lan
