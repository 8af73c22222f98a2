// Events of the core that carry a payload built here.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/host.h"
#include "core/records.h"

namespace parlaneo::desktop {

// "send-progress": {bytes, job_id, name, phase, total} with keys in byte order.
void emit_send_progress(const AppHandle& app, std::string_view job_id, std::string_view name,
                        std::uint64_t bytes, std::uint64_t total, std::string_view phase);

// "logged-in" with the account record in its declared field order.
std::expected<void, std::string> emit_logged_in(const AppHandle& app, const UserInfo& user);

}  // namespace parlaneo::desktop
