// One inbound connection within the bounds of the accept loop that took it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "connection_bounds.h"
#include "parlaneo/lan/listen.h"

namespace parlaneo::lan::detail {

// One inbound connection, start to end: the secure channel as a task on the caller's
// executor (a strand), held among `bounds`' strangers as `stranger` (none: held by no
// one) and ended when told to go; then, once the peer has authenticated, the rest on a
// thread of its own within its device's bound (the callbacks run there).
asio::awaitable<LanResult<void>> inbound_connection(tcp::socket stream, LanListenConfig config,
                                                    std::shared_ptr<ConnectionBounds> bounds,
                                                    std::shared_ptr<Strangers::Entry> stranger);

}  // namespace parlaneo::lan::detail
