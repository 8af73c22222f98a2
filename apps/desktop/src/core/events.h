// Events of the core that carry a payload built here.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/host.h"
#include "core/records.h"

namespace parlaneo::desktop {

// The keys under which a progress event supersedes an earlier one of the same
// course on its way to the page: "send-progress" by job and phase,
// "receive-progress" by transfer. The emitter builds the key from the values
// it writes into the payload, so no later layer reads the payload again.
std::string send_progress_key(std::string_view job_id, std::string_view phase);
std::string receive_progress_key(std::string_view transfer_id);

// "send-progress": {bytes, job_id, name, phase, total} with keys in byte order.
void emit_send_progress(const AppHandle& app, std::string_view job_id, std::string_view name,
                        std::uint64_t bytes, std::uint64_t total, std::string_view phase);

// "receive-progress": {bytes, name, total, transfer_id} with keys in byte order.
void emit_receive_progress(const AppHandle& app, std::string_view transfer_id,
                           std::string_view name, std::uint64_t bytes, std::uint64_t total);

// "logged-in" with the account record in its declared field order.
std::expected<void, std::string> emit_logged_in(const AppHandle& app, const UserInfo& user);

}  // namespace parlaneo::desktop
