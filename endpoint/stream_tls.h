#pragma once

// The TLS half of a Stream, for the few files that make or use it; the rest
// of the program never sees the OpenSSL headers.
#include <vector>

#include <boost/asio/ssl/stream.hpp>

#include "endpoint/stream.h"

namespace ws_common {

struct Stream::Tls {
  Tls(Socket socket, boost::asio::ssl::context& context) : stream(std::move(socket), context) {}

  boost::asio::ssl::stream<Socket> stream;
  // Where a frame's pieces are joined into one record (see Stream::Gather).
  std::vector<char> scratch;
};

}  // namespace ws_common
