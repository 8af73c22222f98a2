// The messages of the server's notification channel: what the server pushes
// (`ServerMsg`) and what the client sends (`ClientMsg`), with the strict reader
// of the one and the exact writer of the other.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace parlaneo::desktop {

// The state of a transfer towards one device.
enum class TransferState : std::uint8_t { pending, notified, downloading, delivered };

// "pending", "notified", "downloading" or "delivered".
std::string_view transfer_state_name(TransferState state);

struct Pong {
  bool operator==(const Pong&) const = default;
};
struct DeviceOnline {
  std::string device_id;
  std::string name;
  std::string platform;
  bool operator==(const DeviceOnline&) const = default;
};
struct DeviceOffline {
  std::string device_id;
  bool operator==(const DeviceOffline&) const = default;
};
struct NewTransfer {
  std::string transfer_id;
  std::string file_id;
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha256;  // as the server sent it, in its letter case
  std::optional<std::string> sender_device_name;
  std::int64_t created_at = 0;
  bool operator==(const NewTransfer&) const = default;
};
struct TransferUpdated {
  std::string transfer_id;
  std::optional<std::string> device_id;
  TransferState state = TransferState::pending;
  bool operator==(const TransferUpdated&) const = default;
};

// One pushed message, tagged on the wire by "type".
using ServerMsg = std::variant<Pong, DeviceOnline, DeviceOffline, NewTransfer, TransferUpdated>;

struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Ack {
  std::string transfer_id;
  bool operator==(const Ack&) const = default;
};

// One message of the client.
using ClientMsg = std::variant<Ping, Ack>;

// Reads the text of one text frame. Accepted: one JSON object with exactly one
// "type" naming a known kind, every field of that kind present once with its
// exact type, unknown members skipped; or the same as an array whose first
// element is the "type" value and whose further elements are the fields in
// declared order. The error text is for tests only.
std::expected<ServerMsg, std::string> decode_server_msg(std::string_view text);

// Compact JSON, "type" first: {"type":"ping"}, {"type":"ack","transfer_id":"…"}.
std::string encode_ws_client_msg(const ClientMsg& msg);

}  // namespace parlaneo::desktop
