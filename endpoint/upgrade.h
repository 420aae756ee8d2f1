#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "endpoint/handshake.h"
#include "endpoint/stream.h"

namespace ws_common {

// Plain or TLS alike; a bare socket converts to a plain Stream.
using WebSocket = boost::beast::websocket::stream<Stream>;

// Answers the WebSocket upgrade for an already-read request and returns the
// open stream. Refusals and write failures are raised as exceptions.
WebSocket CompleteUpgrade(Stream stream, const HandshakeRequest& handshake);

}  // namespace ws_common
