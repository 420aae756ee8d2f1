#pragma once

#include <sys/types.h>

#include <cstddef>

#include "bench/load/figures.h"

// The measurements the load tool takes of a running bridge on loopback.
// Every reply is checked (status and echoed id); mismatches and broken
// connections go to `failures`.
namespace load {

struct Target {
  unsigned short port = 0;
  pid_t pid = 0;     // the bridge's process, for its memory
  bool tls = false;  // wss:// instead of ws:// (same port)
};

// get_version one at a time on each of `connections` connections at once.
Summary RoundTrips(const Target& target, std::size_t connections, std::size_t perConnection,
                   Failures& failures);

// `count` get_version requests written as fast as possible on one
// connection while its replies are read; requests per second.
double Pipelined(const Target& target, std::size_t count, Failures& failures);

// Whole sessions one after another: connect, upgrade, one get_version,
// close handshake, the bridge closing the connection.
Summary Sessions(const Target& target, std::size_t count, Failures& failures);

// scan_com_ports one at a time on one connection (the machine's own ports).
Summary ScanRoundTrips(const Target& target, std::size_t count, Failures& failures);

// Resident memory of the bridge that each of `count` idle, upgraded
// connections adds, in KiB.
double IdleConnectionKiB(const Target& target, std::size_t count, Failures& failures);

}  // namespace load
