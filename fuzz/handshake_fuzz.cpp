// Reading and judging an upgrade request: the fuzzed bytes arrive on one end
// of a connected socket pair, and the other end is handed to
// ReadAndValidateHandshake as a connection would be. Anything it may raise
// besides the networking library's system error would end the process.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/system_error.hpp>

#include "endpoint/handshake.h"
#include "endpoint/origin_policy.h"
#include "endpoint/target.h"
#include "fuzz/fuzz_check.h"

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

boost::asio::io_context& Io() {
  static auto* io = new boost::asio::io_context;
  return *io;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused origins are logged on standard output; keep the fuzzer's own
  // report (on standard error) readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  Descriptor server(fds[0]);
  const Descriptor client(fds[1]);

  // Nobody reads while the request is written, so a request longer than the
  // pair's buffer is cut where the buffer fills; the peer then half-closes.
  FUZZ_CHECK(::fcntl(client.get(), F_SETFL, O_NONBLOCK) == 0);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::send(client.get(), data + written, size - written, MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::shutdown(client.get(), SHUT_WR);

  boost::asio::ip::tcp::socket socket(Io());
  socket.assign(boost::asio::ip::tcp::v4(), server.release());
  try {
    const std::optional<ws_common::HandshakeRequest> handshake =
        ws_common::ReadAndValidateHandshake(socket);
    if (handshake) {
      // Only requests it does not answer itself come back, and with the
      // pieces the connection handler relies on.
      FUZZ_CHECK(handshake->request.method() != boost::beast::http::verb::options);
      FUZZ_CHECK(ws_common::OriginAllowed(handshake->origin));
      const ws_common::ParsedTarget target =
          ws_common::ParseTarget(std::string(handshake->request.target()));
      FUZZ_CHECK(handshake->path == target.path && handshake->session == target.session);
    }
  } catch (const boost::system::system_error&) {
    // A request that could not be read or answered: the caller logs it.
  }
  return 0;
}
