#include "endpoint/tls_server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>

#include "endpoint/socket_deadline.h"
#include "endpoint/stream_tls.h"
#include "log/logging.h"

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

// The key exchange of both versions. OpenSSL would otherwise also accept
// finite-field groups in TLS 1.3, which are slower and not what we promise.
constexpr char kGroups[] = "X25519:P-256:P-384";

// A failed renewal is tried again after this long, not at every connection.
constexpr std::chrono::minutes kRenewalRetry{1};

void Require(bool ok, const std::string& what) {
  if (!ok) {
    throw std::runtime_error(what);
  }
}

std::shared_ptr<ssl::context> LoadContext(const std::filesystem::path& certificateFile,
                                          const std::filesystem::path& keyFile) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* const native = context->native_handle();
  Require(SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) == 1, "TLS 1.2 not available");
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                  SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  // Every connection starts afresh: no resumption state to keep or leak.
  SSL_CTX_set_num_tickets(native, 0);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  Require(SSL_CTX_set_cipher_list(native, kTls12Ciphers) == 1, "no usable TLS 1.2 cipher suite");
  Require(SSL_CTX_set1_groups_list(native, kGroups) == 1, "no usable key exchange group");

  boost::system::error_code ec;
  context->use_certificate_chain_file(certificateFile.string(), ec);
  Require(!ec, "cannot use the certificate " + certificateFile.string() + ": " + ec.message());
  // The key's own error text never quotes the key.
  context->use_private_key_file(keyFile.string(), ssl::context::pem, ec);
  Require(!ec, "cannot use the key " + keyFile.string() + ": " + ec.message());
  Require(SSL_CTX_check_private_key(native) == 1,
          "the key " + keyFile.string() + " does not belong to the certificate");
  return context;
}

// What tells one version of a file from the next: a new file renamed into
// place has another inode; one rewritten in place another time or size.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::time_t modified = 0;

  bool operator==(const FileIdentity& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified == o.modified;
  }
  bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

FileIdentity IdentityOf(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    return {};
  }
  return {true, info.st_dev, info.st_ino, info.st_size, info.st_mtime};
}

// The context on which every TLS stream's bookkeeping timers live, and the
// one thread that runs it. It has work only when a stream's asynchronous
// read and write wait for each other, so the thread nearly always sleeps.
// Never destroyed: streams of connections still being served use it while
// the process ends.
boost::asio::io_context& TimerContext() {
  struct Runner {
    Runner() {
      std::thread([this] { io.run(); }).detach();
    }
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
  };
  static Runner* const runner = new Runner;
  return runner->io;
}

}  // namespace

struct TlsServer::Context {
  std::filesystem::path certificateFile;
  std::filesystem::path keyFile;
  CertificateRenewal renewal;

  std::mutex mutex;
  std::shared_ptr<ssl::context> current;
  FileIdentity certificateIdentity;
  FileIdentity keyIdentity;
  std::chrono::steady_clock::time_point nextRenewal{};

  // Whether the served certificate ends within the renewal margin.
  bool Due() const {
    const X509* const certificate = SSL_CTX_get0_certificate(current->native_handle());
    std::time_t limit =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + renewal.margin);
    return certificate != nullptr && X509_cmp_time(X509_get0_notAfter(certificate), &limit) <= 0;
  }

  // The context for the next handshake: the files as they are now.
  std::shared_ptr<ssl::context> Current() {
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (renewal.renew && now >= nextRenewal && Due()) {
      nextRenewal = now + kRenewalRetry;
      try {
        renewal.renew();
      } catch (const std::exception& e) {
        logging::Log("WARN", "the certificate could not be renewed: " + logging::ErrorText(e));
      }
    }
    const FileIdentity certificateNow = IdentityOf(certificateFile);
    const FileIdentity keyNow = IdentityOf(keyFile);
    if (certificateNow != certificateIdentity || keyNow != keyIdentity) {
      certificateIdentity = certificateNow;
      keyIdentity = keyNow;
      try {
        current = LoadContext(certificateFile, keyFile);
        logging::Log("INFO", "wss:// now serves the certificate " + certificateFile.string() +
                                 " as it is on disk");
      } catch (const std::exception& e) {
        logging::Log("WARN",
                     "wss:// keeps serving the certificate it had: " + logging::ErrorText(e));
      }
    }
    return current;
  }
};

TlsServer::TlsServer(const std::filesystem::path& certificateFile,
                     const std::filesystem::path& keyFile, CertificateRenewal renewal)
    : context_(std::make_unique<Context>()) {
  context_->certificateFile = certificateFile;
  context_->keyFile = keyFile;
  context_->renewal = std::move(renewal);
  // Looked at before the load, so a change made meanwhile is loaded again.
  context_->certificateIdentity = IdentityOf(certificateFile);
  context_->keyIdentity = IdentityOf(keyFile);
  context_->current = LoadContext(certificateFile, keyFile);
}

TlsServer::~TlsServer() = default;

Stream TlsServer::Open(Socket socket) const {
  // A peek leaves the byte where the HTTP reader of a plain connection finds
  // it, so plain connections see exactly the bytes they always did.
  unsigned char first = 0;
  boost::system::error_code peekError;
  std::size_t peeked = 0;
  {
    const SocketDeadline deadline(socket.native_handle(), kRequestDeadline);
    peeked = socket.receive(boost::asio::buffer(&first, 1), boost::asio::socket_base::message_peek,
                            peekError);
    if (deadline.Expired()) {
      peekError = boost::asio::error::timed_out;
    }
  }
  if (peekError || peeked != 1 || first != kTlsHandshakeRecord) {
    Stream plain(std::move(socket));
    // A reset or the deadline met here would not be reported again to the
    // reader, which must tell it from a peer that ended in good order.
    plain.pendingError_ = peekError;
    return plain;
  }

  // The handshake blocks this connection's thread as every other step of
  // the request does; the deadline cuts it short.
  auto tls = std::make_unique<Stream::Tls>(std::move(socket), context_->Current(), TimerContext());
  boost::system::error_code result;
  {
    const SocketDeadline deadline(tls->stream.next_layer().native_handle(), kTlsHandshakeDeadline);
    tls->stream.handshake(ssl::stream_base::server, result);
    if (deadline.Expired()) {
      throw boost::system::system_error(boost::asio::error::timed_out);
    }
  }
  if (result) {
    throw boost::system::system_error(result);
  }
  return Stream(std::move(tls));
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
