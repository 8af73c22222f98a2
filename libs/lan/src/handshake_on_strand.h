// The responder's side of the secure channel on the caller's own strand, for a caller
// that races it against other waits: a cancellation then reaches the handshake on the
// executor it runs on, as Asio requires.
#pragma once

#include "parlaneo/lan/handshake.h"

namespace parlaneo::lan::detail {

// As responder_handshake, but on the caller's executor, which must be a strand (or an
// io_context run by one thread).
asio::awaitable<LanResult<HandshakeOutcome>> responder_handshake_on_strand(tcp::socket stream,
                                                                           DirectIdentity identity,
                                                                           std::string ca_pub,
                                                                           Uuid expected_account,
                                                                           LanLimits limits);

}  // namespace parlaneo::lan::detail
