#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace ws_common {

// A connection gets this long to send its request (the first byte, then,
// after TLS if any, the whole request). Browsers send it at once; a peer
// that sends nothing would otherwise hold a thread and its descriptor for good.
inline constexpr std::chrono::seconds kRequestDeadline{10};

// What a connection that missed kRequestDeadline is told in the log.
std::string RequestOverdue();

// Cuts blocking reads and writes on one socket short: once `after` has
// passed, the socket is shut down both ways, so whatever waits on it sees the
// end of the stream. One thread for the whole process watches every
// deadline, so a deadline costs no descriptor.
class SocketDeadline {
 public:
  SocketDeadline(int socket, std::chrono::steady_clock::duration after);
  // Once this returns, the socket is not touched any more: it may be closed.
  ~SocketDeadline();
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  // Whether the time ran out and the socket was shut down.
  bool Expired() const;

  struct Entry;

 private:
  std::unique_ptr<Entry> entry_;
};

}  // namespace ws_common
