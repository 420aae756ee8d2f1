#pragma once

#include <cstddef>

#include "bench/load/figures.h"

namespace load {

// The limit any request/reply server on this machine is held to: a child
// process answers each `requestBytes` message with `replyBytes`, over
// loopback TCP with TCP_NODELAY and blocking sockets, nothing else done.
Summary PingPong(std::size_t requestBytes, std::size_t replyBytes, std::size_t roundTrips);

// The same for whole connections, one after another: connect, one such
// exchange, the client's end of sending, the server closing, as a session
// with the bridge goes.
Summary TcpSessions(std::size_t requestBytes, std::size_t replyBytes, std::size_t sessions);

}  // namespace load
