/*
 * Turns JSON values into text and passes events with a checked name to the host.
 */
#include "core/host.h"

#include <algorithm>

#include "parlaneo/common/escaped_json.h"

namespace parlaneo::desktop {

std::string json_text(const nlohmann::json& value) { return common::escaped_json_text(value); }

std::string json_text(const nlohmann::ordered_json& value) {
  return common::escaped_json_text(value);
}

std::string utf8_json_text(const nlohmann::json& value) {
  // The indent of -1 keeps the text on one line. Without the replace handler, dump would throw on
  // invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> emit_event(const AppHandle& app, std::string_view name,
                                            std::string payload_json, std::string supersede_key) {
  const bool legal = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!legal) return std::unexpected("illegal event name");
  // Without a host the event counts as delivered, but an illegal name has already failed by then.
  if (!app) return {};
  return app->deliver_event(name, std::move(payload_json), std::move(supersede_key));
}

}  // namespace parlaneo::desktop
