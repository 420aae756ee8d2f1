#pragma once

// The TLS half of a Stream, for the few files that make or use it; the rest
// of the program never sees the OpenSSL headers.
#include <memory>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "endpoint/stream.h"

namespace ws_common {

struct Stream::Tls {
  // `socket` is the connection; `timers` the context on which the TLS
  // stream's own bookkeeping (two timers that order its asynchronous reads
  // and writes) lives. That context must be run by some thread for as long
  // as the stream lives: the connection's own context does not exist yet
  // when the stream is made, and may never.
  Tls(Socket socket, std::shared_ptr<boost::asio::ssl::context> context,
      boost::asio::io_context& timers)
      : context(std::move(context)), stream(Socket(timers), *this->context) {
    // Only the socket moves: reading it never involves `timers`.
    stream.next_layer() = std::move(socket);
  }

  // Declared first so it outlives the stream made with it.
  std::shared_ptr<boost::asio::ssl::context> context;
  boost::asio::ssl::stream<Socket> stream;
  // Where a frame's pieces are joined into one record (see Stream::Gather).
  std::vector<char> scratch;
};

}  // namespace ws_common
