#pragma once

#include "endpoint/stream.h"

namespace app {

// Serves one connection from its first byte to its end; never throws.
// Reads its handshake, refuses what no channel serves, and hands the rest to
// the control or the serial channel by path. Plain and TLS alike.
void HandleConnection(ws_common::Stream stream);

}  // namespace app
