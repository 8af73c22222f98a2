// Names of files that other systems send (a peer's offer, a record of the
// server) made to fit this file system, whose names take at most 255 bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace parlaneo::common {

// The longest name a received file starts with: room is left below 255 bytes
// for the " (n)" of a taken name and a temporary suffix such as ".part".
inline constexpr std::size_t kFittedNameBytes = 223;

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// split a UTF-8 sequence.
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes);

// The name itself when it has at most `max_bytes` bytes; else its stem cut at
// a UTF-8 character boundary so that stem and extension (".pdf", at most 32
// bytes) together take at most `max_bytes`. A longer extension is cut with
// the rest.
std::string fit_file_name(std::string_view name, std::size_t max_bytes = kFittedNameBytes);

}  // namespace parlaneo::common
