/*
 * Runs TLS over an already connected TcpClient socket, using OpenSSL for the handshake, writes and
 * reads. Each OpenSSL call is tried first; when it reports that it wants the socket readable or
 * writable, the code waits for that up to a fixed deadline and repeats the call. Decrypted bytes
 * collect in one buffer shared by the read methods, so what one read leaves over serves the next.
 * Connect has to succeed before anything else, since it alone builds the state the other methods
 * use.
 */
#include "tests/support/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <utility>

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for the socket to become ready for what OpenSSL asked for.
bool WaitFor(int fd, int sslError, Clock::time_point deadline) {
  // The direction follows OpenSSL, not the caller: a read may need to send and a write may need to
  // receive, because the protocol has messages of its own.
  return WaitForDescriptor(fd, sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline);
}

std::string OpenSslErrors() {
  std::string text;
  // ERR_get_error removes the entry it returns and gives 0 once the thread's queue is empty, so
  // this also leaves the queue empty for the next call. Two entries come out as "first; second".
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += text.empty() ? "" : "; ";
    text += buffer;
  }
  return text;
}

}  // namespace

// Owns the socket and the OpenSSL objects on it. The destructor body runs before the members are
// destroyed, so SSL_free still sees an open descriptor; SSL_set_fd does not pass ownership, and
// tcp closes it afterwards.
struct TlsClient::Impl {
  explicit Impl(TcpClient tcp) : tcp(std::move(tcp)) {}
  ~Impl() {
    if (ssl != nullptr) {
      SSL_free(ssl);
    }
    if (context != nullptr) {
      SSL_CTX_free(context);
    }
  }
  TcpClient tcp;
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  std::string buffer;
  // Set once by ReadMore when the stream is over and never reset; a passed deadline leaves it
  // false.
  bool ended = false;
};

TlsClient::TlsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClient::TlsClient(TlsClient&& other) noexcept = default;
TlsClient& TlsClient::operator=(TlsClient&& other) noexcept = default;
// Defined here, like the moves above, because unique_ptr needs the complete Impl to delete it.
TlsClient::~TlsClient() = default;

std::optional<TlsClient> TlsClient::Connect(unsigned short port, const TlsOptions& options,
                                            std::string* error, std::chrono::milliseconds timeout) {
  const auto fail = [error](const std::string& why) -> std::optional<TlsClient> {
    if (error != nullptr) {
      *error = why;
    }
    return std::nullopt;
  };
  auto tcp = TcpClient::TryConnect("127.0.0.1", port, timeout);
  if (!tcp) {
    return fail("cannot connect");
  }
  // From here on impl owns everything, so each early return below frees whatever has been created
  // so far.
  auto impl = std::make_unique<Impl>(std::move(*tcp));
  impl->context = SSL_CTX_new(TLS_client_method());
  if (impl->context == nullptr) {
    return fail(OpenSslErrors());
  }
  // Without a trust anchor the context keeps its default mode, in which a client finishes the
  // handshake whatever the certificate check says. SSL_VERIFY_PEER makes a failed check end the
  // handshake.
  if (!options.trustAnchor.empty()) {
    if (SSL_CTX_load_verify_locations(impl->context, options.trustAnchor.c_str(), nullptr) != 1) {
      return fail("cannot load " + options.trustAnchor.string() + ": " + OpenSslErrors());
    }
    SSL_CTX_set_verify(impl->context, SSL_VERIFY_PEER, nullptr);
  }
  // As browsers do: the handshake's last flight and the request that follows
  // it must not wait for each other's acknowledgement.
  const int noDelay = 1;
  ::setsockopt(impl->tcp.fd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  impl->ssl = SSL_new(impl->context);
  SSL_set_fd(impl->ssl, impl->tcp.fd());
  in_addr ignored{};
  const bool isAddress = ::inet_pton(AF_INET, options.name.c_str(), &ignored) == 1;
  X509_VERIFY_PARAM* const param = SSL_get0_param(impl->ssl);
  if (isAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(param, options.name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, options.name.c_str(), 0);
    SSL_set_tlsext_host_name(impl->ssl, options.name.c_str());
  }
  // The handshake's time-out starts here; the TCP connect was given its own.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const int result = SSL_connect(impl->ssl);
    if (result == 1) {
      break;
    }
    const int sslError = SSL_get_error(impl->ssl, result);
    if ((sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) ||
        !WaitFor(impl->tcp.fd(), sslError, deadline)) {
      // A rejected certificate has the more telling reason, so it is preferred to the error queue.
      const long verify = SSL_get_verify_result(impl->ssl);
      return fail(verify != X509_V_OK ? X509_verify_cert_error_string(verify) : OpenSslErrors());
    }
  }
  return TlsClient(std::move(impl));
}

bool TlsClient::Send(std::string_view bytes) {
  const auto deadline = Clock::now() + kReadTimeout;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // After a wait, sent is unchanged, so the retry passes the same pointer and length, as OpenSSL
    // requires for a repeated write.
    const int n = SSL_write(impl_->ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int sslError = SSL_get_error(impl_->ssl, n);
    if ((sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) ||
        !WaitFor(impl_->tcp.fd(), sslError, deadline)) {
      // SSL_get_error also looks at the thread's error queue, so entries left behind could make a
      // later call be misjudged.
      ERR_clear_error();
      return false;
    }
  }
  return true;
}

bool TlsClient::ReadMore(Clock::time_point deadline) {
  if (impl_->ended) {
    return false;
  }
  for (;;) {
    char chunk[4096];
    // Reading comes before waiting because OpenSSL may already hold decrypted bytes that poll
    // cannot see: a full 16384-byte record takes four reads of 4096.
    const int n = SSL_read(impl_->ssl, chunk, sizeof chunk);
    if (n > 0) {
      impl_->buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    const int sslError = SSL_get_error(impl_->ssl, n);
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
      if (WaitFor(impl_->tcp.fd(), sslError, deadline)) {
        continue;
      }
      return false;  // still open: the deadline passed
    }
    // close_notify, end of stream without it, or a reset: the server is gone.
    ERR_clear_error();
    impl_->ended = true;
    return false;
  }
}

std::optional<std::string> TlsClient::ReadUntil(std::string_view marker,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // With "ab\r\n\r\ncd" buffered and "\r\n\r\n" as marker, at is 2, the first 6 bytes are
    // returned and "cd" stays. The search covers the whole buffer each time, so a marker split
    // between two reads is found.
    const std::size_t at = impl_->buffer.find(marker);
    if (at != std::string::npos) {
      std::string head = impl_->buffer.substr(0, at + marker.size());
      impl_->buffer.erase(0, at + marker.size());
      return head;
    }
    if (!ReadMore(deadline)) {
      return std::nullopt;
    }
  }
}

TcpClient::Rest TlsClient::ReadUntilClose(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (ReadMore(deadline)) {
  }
  TcpClient::Rest rest;
  // The bytes are handed over even when the deadline passed, so a later call returns only what
  // came after them.
  rest.data = std::exchange(impl_->buffer, {});
  rest.closed = impl_->ended;
  return rest;
}

void TlsClient::Close() { impl_->tcp.Close(); }

}  // namespace test_support
