/*
 * Builds the JSON payloads of progress and login events and hands them to emit_event. Each
 * progress emitter derives its key from the same arguments it puts into the payload, so the two
 * cannot disagree. Failed progress events are dropped, while a failed login event is reported to
 * the caller.
 */
#include "core/events.h"

#include <nlohmann/json.hpp>

namespace parlaneo::desktop {

std::string send_progress_key(std::string_view job_id, std::string_view phase) {
  // The event name leads the key, so equal ids in a send and a receive stay apart. Job "a" in
  // phase "b" gives "send-progress\na\nb".
  std::string key = "send-progress\n";
  key.append(job_id).append("\n").append(phase);
  return key;
}

std::string receive_progress_key(std::string_view transfer_id) {
  std::string key = "receive-progress\n";
  key.append(transfer_id);
  return key;
}

void emit_send_progress(const AppHandle& app, std::string_view job_id, std::string_view name,
                        std::uint64_t bytes, std::uint64_t total, std::string_view phase) {
  nlohmann::json payload = {{"bytes", bytes},
                            {"job_id", job_id},
                            {"name", name},
                            {"phase", phase},
                            {"total", total}};
  (void)emit_event(app, "send-progress", json_text(payload), send_progress_key(job_id, phase));
}

void emit_receive_progress(const AppHandle& app, std::string_view transfer_id,
                           std::string_view name, std::uint64_t bytes, std::uint64_t total) {
  nlohmann::json payload = {
      {"bytes", bytes}, {"name", name}, {"total", total}, {"transfer_id", transfer_id}};
  (void)emit_event(app, "receive-progress", json_text(payload), receive_progress_key(transfer_id));
}

std::expected<void, std::string> emit_logged_in(const AppHandle& app, const UserInfo& user) {
  return emit_event(app, "logged-in", serialize_user_info(user));
}

}  // namespace parlaneo::desktop
