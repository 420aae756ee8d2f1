#include "endpoint/stream.h"

#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "endpoint/stream_tls.h"

namespace ws_common {

Stream::Stream(Socket socket) : socket_(std::move(socket)) {}

Stream::Stream(std::unique_ptr<Tls> tls)
    : socket_(tls->stream.next_layer().get_executor()), tls_(std::move(tls)) {}

Stream::~Stream() = default;
Stream::Stream(Stream&& other) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // What runs on this stream's own context goes before the context does.
    tls_ = std::move(other.tls_);
    socket_ = std::move(other.socket_);
    own_ = std::move(other.own_);
    pendingError_ = std::exchange(other.pendingError_, {});
  }
  return *this;
}

Socket& Stream::Lowest() { return tls_ ? tls_->stream.next_layer() : socket_; }

Socket Stream::Moved(Socket& socket, boost::asio::io_context& context) {
  Socket moved(context);
  if (!socket.is_open()) {
    return moved;
  }
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  const auto protocol = ec ? boost::asio::ip::tcp::v4() : local.protocol();
  // From here until `moved` owns it, the descriptor is ours to close.
  const Socket::native_handle_type handle = socket.release(ec);
  if (ec) {
    throw boost::system::system_error(ec, "release");
  }
  try {
    moved.assign(protocol, handle, ec);
  } catch (...) {
    ::close(handle);
    throw;
  }
  if (ec) {
    ::close(handle);
    throw boost::system::system_error(ec, "assign");
  }
  return moved;
}

boost::asio::io_context& Stream::OwnContext() {
  if (!own_) {
    // The descriptor moves, the connection stays as it is: nothing is read
    // or written on the way.
    auto own = std::make_unique<boost::asio::io_context>();
    Socket& lowest = Lowest();
    lowest = Moved(lowest, *own);
    own_ = std::move(own);
  }
  return *own_;
}

char* Stream::Scratch(std::size_t size) {
  if (tls_->scratch.size() < size) {
    tls_->scratch.resize(size);
  }
  return tls_->scratch.data();
}

namespace {

// A peer that drops the connection without TLS's close_notify ends it as a
// plain peer's end of stream does: HTTP and WebSocket mark their own ends,
// so nothing can be cut short unnoticed, and both schemes then report it in
// the same words.
void TruncationIsEndOfStream(boost::system::error_code& ec) {
  if (ec == boost::asio::ssl::error::stream_truncated) {
    ec = boost::asio::error::eof;
  }
}

}  // namespace

std::size_t Stream::TlsReadSome(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
  const std::size_t n = tls_->stream.read_some(buffer, ec);
  TruncationIsEndOfStream(ec);
  return n;
}

std::size_t Stream::TlsWriteSome(boost::asio::const_buffer buffer, boost::system::error_code& ec) {
  return tls_->stream.write_some(buffer, ec);
}

void Stream::TlsAsyncRead(boost::asio::mutable_buffer buffer, ReadHandler handler) {
  // The handler's own executor still runs it.
  auto executor = boost::asio::get_associated_executor(handler, get_executor());
  tls_->stream.async_read_some(
      buffer, boost::asio::bind_executor(
                  executor, [handler = std::move(handler)](boost::system::error_code ec,
                                                           std::size_t n) mutable {
                    TruncationIsEndOfStream(ec);
                    std::move(handler)(ec, n);
                  }));
}

void Stream::TlsAsyncWrite(boost::asio::const_buffer buffer, WriteHandler handler) {
  tls_->stream.async_write_some(buffer, std::move(handler));
}

void Stream::Teardown(boost::beast::role_type role, boost::system::error_code& ec) {
  if (tls_) {
    boost::beast::teardown(role, tls_->stream, ec);
  } else {
    boost::beast::websocket::teardown(role, socket_, ec);
  }
}

void Stream::AsyncTeardown(boost::beast::role_type role, TeardownHandler handler) {
  // The teardown posts its completion, which the type-erased handler's own
  // executor cannot do in this Boost; the connection's executor can, and is
  // where the WebSocket's operations run anyway.
  auto bound = boost::asio::bind_executor(get_executor(), std::move(handler));
  if (tls_) {
    boost::beast::async_teardown(role, tls_->stream, std::move(bound));
  } else {
    boost::beast::websocket::async_teardown(role, socket_, std::move(bound));
  }
}

void Stream::Close() {
  boost::system::error_code ignored;
  Lowest().close(ignored);
}

void teardown(boost::beast::role_type role, Stream& stream, boost::system::error_code& ec) {
  stream.Teardown(role, ec);
}

void beast_close_socket(Stream& stream) { stream.Close(); }

}  // namespace ws_common
