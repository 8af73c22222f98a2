#include "core/host.h"

#include <algorithm>

namespace parlaneo::desktop {

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> emit_event(const AppHandle& app, std::string_view name,
                                            std::string payload_json) {
  const bool legal = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!legal) return std::unexpected("illegal event name");
  if (!app) return {};
  return app->deliver_event(name, std::move(payload_json));
}

}  // namespace parlaneo::desktop
