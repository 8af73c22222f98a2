// Text forms of UUIDs as the device certificates and the LAN peers use them.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace parlaneo::common {

using Uuid = boost::uuids::uuid;

// Accepts, with hexadecimal digits of either case: 32 digits; the hyphenated
// 36-character form; the hyphenated form in braces; "urn:uuid:" (any case) followed by
// the hyphenated form.
std::optional<Uuid> parse_uuid(std::string_view text);
// 36-character lowercase hyphenated form.
std::string uuid_to_text(const Uuid& id);

}  // namespace parlaneo::common
