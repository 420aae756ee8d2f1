#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "endpoint/handshake.h"

namespace ws_common {

using WebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// Answers the WebSocket upgrade for an already-read request and returns the
// open stream. Refusals and write failures are raised as exceptions.
WebSocket CompleteUpgrade(boost::asio::ip::tcp::socket socket, const HandshakeRequest& handshake);

}  // namespace ws_common
