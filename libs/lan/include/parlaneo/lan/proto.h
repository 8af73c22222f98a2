// The LAN wire format without I/O: limits, length-prefixed frames, and the LanMsg
// messages with their exact JSON text, strict decoding and diagnostic rendering.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "parlaneo/lan/error.h"

namespace parlaneo::lan {

// Every limit the LAN side applies to its peers, in one place.
struct LanLimits {
  static constexpr std::uint32_t kMaxHandshakeFrame = 4096;
  static constexpr std::uint32_t kMaxTransportFrame = 62'464;
  static constexpr std::size_t kMaxPlaintext = 65'519;
  static constexpr std::size_t kDataChunk = 61'440;

  std::chrono::milliseconds connect_timeout{4'000};
  // The whole handshake, on its own strand; its caller waits no longer either.
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds offer_reply_timeout{30'000};  // a silent receiver cannot hold a sender
  std::chrono::milliseconds offer_timeout{30'000};  // a signed-in peer that never offers
  std::chrono::milliseconds send_frame_timeout{20'000};
  std::chrono::milliseconds confirm_timeout{20'000};
  std::chrono::milliseconds receive_frame_timeout{30'000};
  // How long a reception that failed and said why reads and drops what its sender still
  // sends, unless the sender closes first. A connection closed with data unread is reset,
  // and the reset makes the sender's next write fail before it has read the reason.
  std::chrono::milliseconds linger_after_error{2'000};
  std::chrono::milliseconds accept_retry_pause{200};
  // Connections an accept loop holds at once before their peers have authenticated;
  // beyond it the oldest is closed, so that strangers on the network cannot take this
  // device's threads, memory or descriptors by opening connections and waiting.
  std::size_t unauthenticated_connections = 64;
  // The same from one address: beyond it the newest connection from that address is
  // closed at once, so that one busy host shuts out only itself.
  std::size_t unauthenticated_per_address = 8;
  // Connections one authenticated device holds at once on the receiving side (each
  // takes a thread of its own and two for its file); beyond it the newest is refused.
  std::size_t connections_per_device = 8;
  // Direct connections a sender opens to one device at once; further sends wait their
  // turn. At most connections_per_device (a receiver gives a device's place back before
  // its last answer), so that a burst of sends is never refused.
  std::size_t sends_per_device = 8;
  // Refused connections are logged once per cause, then at most once per interval with
  // how many were refused since.
  std::chrono::milliseconds refusal_log_interval{60'000};
};

// ---- messages ----

struct Offer {
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string from_device;
  friend bool operator==(const Offer&, const Offer&) = default;
};
struct Accept {
  friend bool operator==(const Accept&, const Accept&) = default;
};
struct Reject {
  std::string reason;
  friend bool operator==(const Reject&, const Reject&) = default;
};
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
struct Error {
  std::string reason;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Cert {
  std::string cert_json;
  friend bool operator==(const Cert&, const Cert&) = default;
};

using LanMsg = std::variant<Offer, Accept, Reject, Done, Error, Cert>;

// Compact JSON, "type" first, then the fields in order: {"type":"accept"}, ...
std::string encode_msg(const LanMsg& msg);
// Object form (tag anywhere, unknown members ignored) or array form ["offer", ...]; the
// error is the JSON reader's message. A text that is not UTF-8 is read with U+FFFD for
// each byte outside UTF-8.
std::expected<LanMsg, std::string> decode_msg(std::span<const std::uint8_t> plaintext);
// Diagnostic form for "期望 …" texts: Accept, Reject { reason: "x" },
// Offer(Offer { file_name: "a", size: 1, sha256: "…", from_device: "…" }).
std::string render_msg(const LanMsg& msg);

// ---- frames ----

enum class FrameKind : std::uint8_t { Handshake, Transport };

std::array<std::uint8_t, 4> length_prefix(std::uint32_t length);

// Incremental reader of one length-prefixed frame at a time. It never asks for bytes
// beyond the current frame, and refuses an over-long frame before reading its body.
class FrameReader {
 public:
  explicit FrameReader(FrameKind kind) : kind_(kind) {}

  // Where the next bytes go (at most this many are wanted now).
  std::span<std::uint8_t> prepare();
  // Records `n` bytes written into prepare(); true once a whole frame is there.
  LanResult<bool> commit(std::size_t n);
  // The complete frame's body; the reader then starts on the next frame.
  std::vector<std::uint8_t> take();
  // Copies from `input` as far as the current frame goes; returns the bytes used.
  LanResult<std::size_t> feed(std::span<const std::uint8_t> input, bool& complete);

 private:
  FrameKind kind_;
  std::array<std::uint8_t, 4> header_{};
  std::size_t have_ = 0;
  bool in_body_ = false;
  bool complete_ = false;
  std::vector<std::uint8_t> body_;
};

}  // namespace parlaneo::lan
