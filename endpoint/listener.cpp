#include "endpoint/listener.h"

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>

#include "endpoint/accept_retry.h"
#include "log/logging.h"

namespace ws_common {
namespace {

// Backs off ever longer while failures follow each other with no connection
// served between them, and writes one record per burst of failures.
class RetryBurst {
 public:
  // Logs the failure if it opens a burst, then waits before the next try.
  void Failed(const std::string& what) {
    if (bursts_.Opens(std::chrono::steady_clock::now())) {
      logging::Log("WARN", what);
    }
    delay_ = NextRetryDelay(delay_);
    std::this_thread::sleep_for(delay_);
  }

  void Ended() { delay_ = std::chrono::milliseconds::zero(); }

 private:
  FailureBursts bursts_;
  std::chrono::milliseconds delay_{0};
};

// Hands the socket and a copy of the handler to a new detached thread. If the
// thread cannot be made, its state (and with it the socket) is destroyed
// before the error leaves, so the connection is closed.
void StartConnectionThread(Socket socket, const ConnectionHandler& handler) {
  std::thread([socket = std::move(socket), handler]() mutable {
    handler(std::move(socket));
  }).detach();
}

}  // namespace

Acceptor MakeLoopbackAcceptor(boost::asio::io_context& io, unsigned short port) {
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"),
                                                port);
  // Should a step throw, the acceptor's destructor closes what was opened.
  Acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(boost::asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(128);
  return acceptor;
}

void RunAcceptLoop(boost::asio::io_context& io, Acceptor& acceptor, ConnectionHandler handler) {
  RetryBurst burst;
  for (;;) {
    Socket socket(io);
    boost::system::error_code error;
    acceptor.accept(socket, error);
    if (error) {
      if (error.category() != boost::system::system_category() ||
          !IsTransientAcceptError(error.value())) {
        throw boost::system::system_error(error, "accept");
      }
      burst.Failed("accept failed: " + error.message() + "; retrying");
      continue;
    }

    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);

    try {
      StartConnectionThread(std::move(socket), handler);
    } catch (const std::exception& e) {
      // Out of threads or memory: this one client loses its connection, the
      // ones already being served and those to come do not.
      burst.Failed("connection thread could not be started: " + logging::ErrorText(e) +
                   "; connection closed");
      continue;
    }
    burst.Ended();
  }
}

}  // namespace ws_common
