// What a record reader's error texts call a value they found, as serde_json
// names it: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"text\"" (in Rust's Debug form), "sequence", "map".
#pragma once

#include <string>

#include "core/strict_json.h"

namespace parlaneo::desktop {

std::string describe_json_value(const JsonValue& value);

}  // namespace parlaneo::desktop
