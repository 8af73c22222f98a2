// The error of every LAN operation and the texts it shows in the log, to the peer and
// to the user.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "parlaneo/noise/error.h"

namespace parlaneo::lan {

struct LanError {
  enum class Kind : std::uint8_t { Io, Protocol, Crypto, Rejected, PeerError, Cert };

  Kind kind;
  std::string detail;  // the payload that fills the display text

  static LanError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static LanError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static LanError crypto(std::string text) { return {Kind::Crypto, std::move(text)}; }
  static LanError crypto(const noise::Error& e) { return {Kind::Crypto, e.text()}; }
  static LanError rejected(std::string reason) { return {Kind::Rejected, std::move(reason)}; }
  static LanError peer_error(std::string reason) { return {Kind::PeerError, std::move(reason)}; }
  static LanError cert(std::string text) { return {Kind::Cert, std::move(text)}; }

  // "IO 错误: …", "协议错误: …", "加密错误: …", "对端拒绝: …", "对端错误: …",
  // "证书校验失败: …"
  std::string display() const;

  friend bool operator==(const LanError&, const LanError&) = default;
};

template <typename T>
using LanResult = std::expected<T, LanError>;

}  // namespace parlaneo::lan
