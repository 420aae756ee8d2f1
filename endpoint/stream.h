#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

// One accepted connection's bytes, plain TCP or TLS over it, decided when the
// connection opens. Everything above it (HTTP, WebSocket) is written once
// against this type. The TLS half lives in stream.cpp so that only that file
// and the TLS set-up see the OpenSSL headers.
namespace ws_common {

using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using ReadHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using WriteHandler = ReadHandler;
  using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // A plain connection over `socket`.
  Stream(Socket socket);  // NOLINT(google-explicit-constructor): a socket is a plain stream
  ~Stream();
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;

  bool IsTls() const { return tls_ != nullptr; }

  // The TCP connection beneath, for its address, options and shutdown.
  Socket& Lowest();

  executor_type get_executor() noexcept { return Lowest().get_executor(); }

  // An io_context this connection alone uses, for callers that run
  // asynchronous operations on it. The connection's socket moves there on
  // the first call (only then does the connection cost the context's
  // descriptors), so call it before anything else holds the socket's
  // executor (before the WebSocket upgrade). Throws when the context cannot
  // be made or the socket not moved; the connection is then closed.
  boost::asio::io_context& OwnContext();

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    if (tls_) {
      return TlsReadSome(FirstBuffer(buffers), ec);
    }
    if (pendingError_) {
      ec = std::exchange(pendingError_, {});
      return 0;
    }
    return socket_.read_some(buffers, ec);
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    if (tls_) {
      return TlsWriteSome(Gather(buffers), ec);
    }
    return socket_.write_some(buffers, ec);
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    ThrowIf(ec, "read_some");
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    ThrowIf(ec, "write_some");
    return n;
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          if (tls_) {
            TlsAsyncRead(FirstBuffer(b), ReadHandler(std::move(handler)));
          } else {
            socket_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          if (tls_) {
            TlsAsyncWrite(Gather(b), WriteHandler(std::move(handler)));
          } else {
            socket_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // The WebSocket's closing step for this connection: TLS says close_notify
  // first, then the TCP connection is shut as for a plain one.
  void Teardown(boost::beast::role_type role, boost::system::error_code& ec);
  void AsyncTeardown(boost::beast::role_type role, TeardownHandler handler);

  // Closes the connection at once; for the library's time-outs.
  void Close();

 private:
  friend class TlsServer;
  struct Tls;

  explicit Stream(std::unique_ptr<Tls> tls);

  // The connection of `socket` on a socket of `context`; `socket` is left
  // closed. Should that fail, the connection is closed too: its descriptor
  // has no other owner.
  static Socket Moved(Socket& socket, boost::asio::io_context& context);

  template <class MutableBufferSequence>
  static boost::asio::mutable_buffer FirstBuffer(const MutableBufferSequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) {
        return b;
      }
    }
    return {};
  }

  // A frame's header and payload come as two buffers; small ones are joined
  // so they go out as one TLS record, as they go out in one TCP segment on a
  // plain connection. Larger ones are written a buffer at a time.
  template <class ConstBufferSequence>
  boost::asio::const_buffer Gather(const ConstBufferSequence& buffers) {
    const std::size_t total = boost::asio::buffer_size(buffers);
    boost::asio::const_buffer first;
    std::size_t nonEmpty = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() != 0 && nonEmpty++ == 0) {
        first = b;
      }
    }
    if (nonEmpty <= 1 || total > kGatherLimit) {
      return first;
    }
    char* const scratch = Scratch(total);
    boost::asio::buffer_copy(boost::asio::buffer(scratch, total), buffers);
    return boost::asio::const_buffer(scratch, total);
  }

  static void ThrowIf(const boost::system::error_code& ec, const char* what) {
    if (ec) {
      throw boost::system::system_error(ec, what);
    }
  }

  static constexpr std::size_t kGatherLimit = 16 * 1024;
  char* Scratch(std::size_t size);

  std::size_t TlsReadSome(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);
  std::size_t TlsWriteSome(boost::asio::const_buffer buffer, boost::system::error_code& ec);
  void TlsAsyncRead(boost::asio::mutable_buffer buffer, ReadHandler handler);
  void TlsAsyncWrite(boost::asio::const_buffer buffer, WriteHandler handler);

  // Declared first so it outlives the sockets that run on it.
  std::unique_ptr<boost::asio::io_context> own_;
  Socket socket_;  // the plain connection; unused under TLS
  std::unique_ptr<Tls> tls_;
  // An error met while looking at the first byte, owed to the first read.
  boost::system::error_code pendingError_;
};

// Beast's hooks for closing a WebSocket over a Stream (found by ADL).
void teardown(boost::beast::role_type role, Stream& stream, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, Stream& stream, TeardownHandler&& handler) {
  stream.AsyncTeardown(role, Stream::TeardownHandler(std::forward<TeardownHandler>(handler)));
}

void beast_close_socket(Stream& stream);

}  // namespace ws_common
