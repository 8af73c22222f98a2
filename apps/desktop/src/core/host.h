// What the core needs of the window that hosts it: event emission to every
// window and the application-data folder. The program's window and the
// headless test host both implement it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace parlaneo::desktop {

class AppHost {
 public:
  virtual ~AppHost() = default;

  // Hands one event with its JSON payload text to every window. A progress
  // event comes with the key of its course (core/events.h); a later event
  // with the same key may take its place while it still waits to be shown.
  // Every other event has an empty key and is always delivered.
  virtual std::expected<void, std::string> deliver_event(std::string_view name,
                                                         std::string payload_json,
                                                         std::string supersede_key) = 0;

  // The application-data folder, or why it cannot be resolved.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
};

// The application handle: cheap to copy, shared by every task.
using AppHandle = std::shared_ptr<AppHost>;

// JSON text of a value for the page and the program's own files. A string
// may hold bytes that are not UTF-8 (a Linux file name): each is kept as the
// lone escape \udc80-\udcff of that byte (parlaneo/common/escaped_json.h).
std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);

// JSON text for other systems (the server), which take UTF-8 only: such
// bytes become U+FFFD.
std::string utf8_json_text(const nlohmann::json& value);

// Emits an event after checking its name (letters, digits, "-", "/", ":", "_");
// supersede_key as in AppHost::deliver_event.
std::expected<void, std::string> emit_event(const AppHandle& app, std::string_view name,
                                            std::string payload_json,
                                            std::string supersede_key = {});

}  // namespace parlaneo::desktop
