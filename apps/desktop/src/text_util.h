// Small text helpers shared by the core.
#pragma once

#include <string>
#include <string_view>

namespace parlaneo::desktop {

bool is_valid_utf8(std::string_view text);

// Removes Unicode white space from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

std::string to_lower_ascii(std::string_view text);

}  // namespace parlaneo::desktop
