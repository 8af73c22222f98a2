/*
 * Turns mDNS error codes into readable text: a fixed phrase for the code, then the detail when
 * there is one. A value outside the listed codes falls through the switch to a general phrase.
 */
#include <parlaneo/mdns/error.h>

namespace parlaneo::mdns {

std::string_view to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::invalid_argument:
      return "invalid service description";
    case ErrorCode::already_registered:
      return "service already registered";
    case ErrorCode::not_registered:
      return "service not registered";
    case ErrorCode::not_browsing:
      return "service type not browsed";
    case ErrorCode::socket:
      return "mDNS socket error";
    case ErrorCode::no_interface:
      return "no multicast-capable interface";
    case ErrorCode::shut_down:
      return "mDNS daemon shut down";
  }
  return "mDNS error";
}

std::string Error::message() const {
  std::string m(to_string(code));
  // With ErrorCode::socket and the detail "bind" the text becomes "mDNS socket error: bind".
  if (!detail.empty()) {
    m += ": ";
    m += detail;
  }
  return m;
}

}  // namespace parlaneo::mdns
