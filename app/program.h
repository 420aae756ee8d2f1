#pragma once

#include "endpoint/tls_server.h"

namespace app {

// The whole life of the program: reads the command line, settles where the
// log goes, listens on 127.0.0.1 and serves every connection with `handler`,
// plain or over TLS with this user's certificate. With "--trust-certificate"
// it does that step instead and returns its status.
// Returns the exit status: 1 after a fatal error (logged as "Fatal startup
// error: ..."). Connection threads may still be running when it returns, so
// end the process with Exit rather than by returning from main.
int Run(int argc, const char* const* argv, ws_common::StreamHandler handler);

// Ends the process at once with `status` once the log is flushed. Skipping
// static destructors keeps detached connection threads, which may still be
// serving or logging, from touching objects destroyed under them.
[[noreturn]] void Exit(int status);

}  // namespace app
