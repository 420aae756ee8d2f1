#pragma once

#include "endpoint/handshake.h"
#include "endpoint/stream.h"

namespace serial {

// Serves one serial connection whose handshake was read and accepted: the
// upgrade, the page's commands, and once a port is open its bytes both
// ways, until the page, the connection or the port goes away. Writes the
// connection's and the port's log records; never throws.
void ServeSerialConnection(ws_common::Stream stream, const ws_common::HandshakeRequest& handshake);

}  // namespace serial
