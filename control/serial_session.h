#pragma once

#include <string>

#include <boost/asio/io_context.hpp>

#include "endpoint/upgrade.h"

namespace portable {

// Serves one serial connection whose upgrade is complete: the page's
// commands, and once a port is open its bytes both ways, until the page,
// the connection or the port goes away. Runs `io`, which `ws` lives on and
// nothing else uses, on the calling thread. Writes the port's log records;
// never throws for anything the page or the device does.
void ServeSerialSession(ws_common::WebSocket& ws, boost::asio::io_context& io,
                        const std::string& session);

}  // namespace portable
