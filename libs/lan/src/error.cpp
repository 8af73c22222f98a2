/*
 * Turns a LanError into text for display: a fixed prefix chosen by its kind, then the detail, or
 * the detail alone for any other value.
 */
#include "parlaneo/lan/error.h"

namespace parlaneo::lan {

std::string LanError::display() const {
  switch (kind) {
    case Kind::Io:
      return "IO 错误: " + detail;
    case Kind::Protocol:
      return "协议错误: " + detail;
    case Kind::Crypto:
      return "加密错误: " + detail;
    case Kind::Rejected:
      return "对端拒绝: " + detail;
    case Kind::PeerError:
      return "对端错误: " + detail;
    case Kind::Cert:
      return "证书校验失败: " + detail;
  }
  return detail;
}

}  // namespace parlaneo::lan
