#pragma once

#include "endpoint/listener.h"

namespace app {

// The whole life of the program: reads the command line, settles where the
// log goes, listens on 127.0.0.1 and serves every connection with `handler`.
// Returns the exit status: 1 after a fatal error (logged as "Fatal startup
// error: ..."). Connection threads may still be running when it returns, so
// end the process with Exit rather than by returning from main.
int Run(int argc, const char* const* argv, ws_common::ConnectionHandler handler);

// Ends the process at once with `status` once the log is flushed. Skipping
// static destructors keeps detached connection threads, which may still be
// serving or logging, from touching objects destroyed under them.
[[noreturn]] void Exit(int status);

}  // namespace app
