// The one error type of the discovery daemon and the texts it maps to.
#pragma once

#include <string>
#include <string_view>

namespace parlaneo::mdns {

enum class ErrorCode {
  invalid_argument,    // a name, address, port or TXT entry that cannot be announced
  already_registered,  // a service with the same full name is registered already
  not_registered,      // unregister of a name that is not registered
  not_browsing,        // stop_browse of a type that is not browsed
  socket,              // the UDP socket could not be set up
  no_interface,        // no interface could join the multicast group
  shut_down,           // the daemon has been shut down
};

struct Error {
  ErrorCode code;
  std::string detail;

  // The text shown to users and written to logs: the code's text, then the detail.
  std::string message() const;
};

std::string_view to_string(ErrorCode code);

}  // namespace parlaneo::mdns
