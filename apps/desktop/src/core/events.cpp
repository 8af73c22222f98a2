#include "core/events.h"

#include <nlohmann/json.hpp>

namespace parlaneo::desktop {

void emit_send_progress(const AppHandle& app, std::string_view job_id, std::string_view name,
                        std::uint64_t bytes, std::uint64_t total, std::string_view phase) {
  nlohmann::json payload = {{"bytes", bytes},
                            {"job_id", job_id},
                            {"name", name},
                            {"phase", phase},
                            {"total", total}};
  (void)emit_event(app, "send-progress", json_text(payload));
}

std::expected<void, std::string> emit_logged_in(const AppHandle& app, const UserInfo& user) {
  return emit_event(app, "logged-in", serialize_user_info(user));
}

}  // namespace parlaneo::desktop
