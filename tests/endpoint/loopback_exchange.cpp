/*
 * Runs a server function against a real client socket inside one call, and takes apart what came
 * back. Connecting, sending and reading happen on the calling thread; only the serve function runs
 * on a second one, which is joined before the result is returned. The two helpers work on that
 * result: one on the captured exception, one on the raw response text.
 */
#include "tests/endpoint/loopback_exchange.h"

#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace endpoint_test {

namespace asio = boost::asio;
using asio::ip::tcp;

ExchangeResult Exchange(const std::string& request, const ServeFunction& serve,
                        bool closeAfterSending) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The listen queue completes the connect before accept
  // is called, so one thread can do both in turn.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted(io);
  acceptor.accept(accepted);

  ExchangeResult result;
  std::thread server([&result, &serve, socket = std::move(accepted)]() mutable {
    try {
      serve(std::move(socket));
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it is carried
      // over in the result.
      result.error = std::current_exception();
    }
  });

  // The server may stop reading and close early (limits, refusals); a
  // failed write is part of what is being tested, not a test failure.
  boost::system::error_code error;
  asio::write(client, asio::buffer(request), error);
  if (closeAfterSending) {
    client.shutdown(tcp::socket::shutdown_send, error);
  }
  char chunk[4096];
  for (;;) {
    const std::size_t n = client.read_some(asio::buffer(chunk), error);
    // Appending comes before the error check; on an error n is 0 and nothing is added.
    result.response.append(chunk, n);
    if (error) {
      break;  // end of stream, or a reset from a server that left data unread
    }
  }
  server.join();
  return result;
}

boost::system::error_code ErrorCodeOf(const std::exception_ptr& error) {
  if (!error) {
    return {};
  }
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (...) {
    return {};
  }
}

ParsedResponse ParseResponse(const std::string& raw) {
  ParsedResponse parsed;
  const std::size_t headEnd = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, headEnd);
  // Without a blank line, npos + 4 would wrap round to 3, hence the separate case.
  parsed.rest = headEnd == std::string::npos ? std::string() : raw.substr(headEnd + 4);
  std::size_t position = 0;
  bool first = true;
  // With "<=", an empty head still makes one pass and gives an empty status line. For "A\r\nB: c",
  // position goes 0, 3, 9 and stops past size 7.
  while (position <= head.size()) {
    std::size_t end = head.find("\r\n", position);
    if (end == std::string::npos) {
      end = head.size();
    }
    const std::string line = head.substr(position, end - position);
    if (first) {
      parsed.statusLine = line;
      first = false;
    } else {
      // A line without ": " is kept whole as the name, with an empty value.
      const std::size_t colon = line.find(": ");
      parsed.fields.emplace_back(line.substr(0, colon),
                                 colon == std::string::npos ? "" : line.substr(colon + 2));
    }
    position = end + 2;
  }
  return parsed;
}

}  // namespace endpoint_test
