// What follows the secure channel on an inbound connection: one offer, the accept
// policy, the file's data into a temporary file, its SHA-256 check, the move to a free
// name and the answer, reported through the configuration's callbacks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "connection_bounds.h"
#include "parlaneo/lan/handshake.h"
#include "parlaneo/lan/listen.h"

namespace parlaneo::lan::detail {

// Answers a connection that will not be served with an error message, as far as it goes
// within a frame's time; the connection then ends with that reason.
asio::awaitable<LanError> refuse(SecureChannel& channel, const LanLimits& limits,
                                 std::string reason);

// The same as the answer to the peer's offer, read within its time first.
asio::awaitable<LanError> refuse_offer(SecureChannel& channel, const LanLimits& limits,
                                       std::string reason);

// The reception after the peer has authenticated, on the connection's own thread.
// `place` is the device's place among its connections, given back before the last
// answer; a reception that finds no thread for a large file's stages is refused at its
// offer and noted in `refusals`.
asio::awaitable<LanResult<void>> receive_offered_file(HandshakeOutcome secured,
                                                      LanListenConfig config, DevicePlace place,
                                                      RefusalLog& refusals);

}  // namespace parlaneo::lan::detail
