#pragma once

#include "endpoint/stream.h"

// Serves one control connection from its first byte to its end; never throws.
// Plain and TLS connections are served alike.
void HandleConnection(ws_common::Stream stream);
