#include "endpoint/tls_server.h"

#include <openssl/ssl.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "log/logging.h"
#include "endpoint/stream_tls.h"

namespace ws_common {

namespace ssl = boost::asio::ssl;

namespace {

// The first byte of a TLS record carrying a handshake message. No HTTP
// request starts with it, so it tells the two apart.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

// TLS 1.2 suites with forward secrecy and authenticated encryption only;
// TLS 1.3's own suites all qualify.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305";

void Require(bool ok, const std::string& what) {
  if (!ok) {
    throw std::runtime_error(what);
  }
}

}  // namespace

struct TlsServer::Context {
  ssl::context ssl{ssl::context::tls_server};
};

TlsServer::TlsServer(const std::filesystem::path& certificateFile,
                     const std::filesystem::path& keyFile)
    : context_(std::make_unique<Context>()) {
  SSL_CTX* const native = context_->ssl.native_handle();
  Require(SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) == 1, "TLS 1.2 not available");
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                  SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  // Every connection starts afresh: no resumption state to keep or leak.
  SSL_CTX_set_num_tickets(native, 0);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  Require(SSL_CTX_set_cipher_list(native, kTls12Ciphers) == 1, "no usable TLS 1.2 cipher suite");

  boost::system::error_code ec;
  context_->ssl.use_certificate_chain_file(certificateFile.string(), ec);
  Require(!ec, "cannot use the certificate " + certificateFile.string() + ": " + ec.message());
  // The key's own error text never quotes the key.
  context_->ssl.use_private_key_file(keyFile.string(), ssl::context::pem, ec);
  Require(!ec, "cannot use the key " + keyFile.string() + ": " + ec.message());
  Require(SSL_CTX_check_private_key(native) == 1,
          "the key " + keyFile.string() + " does not belong to the certificate");
}

TlsServer::~TlsServer() = default;

Stream TlsServer::Open(Socket socket) const {
  // A peek leaves the byte where the HTTP reader of a plain connection finds
  // it, so plain connections see exactly the bytes they always did.
  unsigned char first = 0;
  boost::system::error_code peekError;
  const std::size_t peeked = socket.receive(boost::asio::buffer(&first, 1),
                                            boost::asio::socket_base::message_peek, peekError);
  if (peekError || peeked != 1 || first != kTlsHandshakeRecord) {
    Stream plain(std::move(socket));
    // A reset reported here would not be reported again to the reader.
    plain.pendingError_ = peekError;
    return plain;
  }

  // The handshake runs on the connection's own io_context, where a timer can
  // cut it short; the connection keeps that context for the rest of its life.
  auto own = std::make_unique<boost::asio::io_context>();
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  Socket moved(*own);
  moved.assign(ec ? boost::asio::ip::tcp::v4() : protocol, socket.release());
  auto tls = std::make_unique<Stream::Tls>(std::move(moved), context_->ssl);

  boost::asio::steady_timer deadline(*own, kTlsHandshakeDeadline);
  bool overdue = false;
  boost::system::error_code result;
  tls->stream.async_handshake(ssl::stream_base::server, [&](boost::system::error_code e) {
    result = e;
    deadline.cancel();
  });
  deadline.async_wait([&](boost::system::error_code e) {
    if (!e) {
      overdue = true;
      boost::system::error_code ignored;
      tls->stream.next_layer().cancel(ignored);
    }
  });
  own->run();
  own->restart();
  if (overdue) {
    throw boost::system::system_error(boost::asio::error::timed_out);
  }
  if (result) {
    throw boost::system::system_error(result);
  }
  // The asynchronous handshake left the socket non-blocking; blocking reads
  // wait in the kernel again instead of polling first, as on a plain
  // connection. An asynchronous operation turns it back by itself.
  boost::system::error_code ignored;
  tls->stream.next_layer().native_non_blocking(false, ignored);
  return Stream(std::move(own), std::move(tls));
}

ConnectionHandler ServeStreams(std::shared_ptr<const TlsServer> tls, StreamHandler handler) {
  if (!tls) {
    return [handler = std::move(handler)](Socket socket) { handler(Stream(std::move(socket))); };
  }
  return [tls = std::move(tls), handler = std::move(handler)](Socket socket) {
    std::optional<Stream> stream;
    try {
      stream.emplace(tls->Open(std::move(socket)));
    } catch (const std::exception& e) {
      logging::Log("WARN", "TLS handshake failed: " + logging::ErrorText(e));
      return;
    }
    handler(std::move(*stream));
  };
}

}  // namespace ws_common
