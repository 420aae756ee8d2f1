#pragma once

#include "endpoint/handshake.h"
#include "endpoint/stream.h"

namespace portable {

// Serves one control connection whose handshake was read and accepted: the
// upgrade, then one reply per request until the page or the connection
// goes. Writes the connection's log records; never throws.
void ServeControlConnection(ws_common::Stream stream, const ws_common::HandshakeRequest& handshake);

}  // namespace portable
