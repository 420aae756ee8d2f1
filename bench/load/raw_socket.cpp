/*
 * Wraps blocking loopback sockets so that plain and TLS connections share the same send and read
 * calls. Connect and Accept yield a RawSocket that owns its descriptor, and StartTls adds a TLS
 * session on top of it. From then on a non-null ssl_ routes the transfers through OpenSSL.
 * Failures show up as return values, except in the listener's constructor, which throws.
 */
#include "bench/load/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace load {
namespace {

void SetNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in Loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// One client context for the whole run, as a browser keeps one.
SSL_CTX* ClientContext() {
  // Initialised once, even when several connection threads start TLS together, and kept until the
  // process ends.
  static SSL_CTX* const context = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
    // A record's header and body in one read, as the bridge's side reads.
    SSL_CTX_set_read_ahead(made, 1);
    return made;
  }();
  return context;
}

}  // namespace

// The source is left with -1 and null, so its destructor does not close what now belongs to this
// object.
RawSocket::RawSocket(RawSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), ssl_(std::exchange(other.ssl_, nullptr)) {}

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    // Releases the descriptor and TLS session held so far, which the assignments below would
    // otherwise lose.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    ssl_ = std::exchange(other.ssl_, nullptr);
  }
  return *this;
}

// Needs a connected socket. After a failed handshake ssl_ stays set until Close frees it.
bool RawSocket::StartTls() {
  ssl_ = SSL_new(ClientContext());
  return ssl_ != nullptr && SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
}

RawSocket::~RawSocket() { Close(); }

RawSocket RawSocket::Connect(unsigned short port) {
  RawSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return socket;
  const sockaddr_in address = Loopback(port);
  while (::connect(socket.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return RawSocket();
  }
  SetNoDelay(socket.fd_);
  return socket;
}

bool RawSocket::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // end the process.
    const ssize_t sent = ssl_ != nullptr
                             ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                             : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (ssl_ != nullptr && sent <= 0) return false;
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send may take only part of the data; the rest goes in the next turn.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool RawSocket::ReadExactly(char* out, std::size_t count) {
  while (count > 0) {
    const ssize_t got =
        ssl_ != nullptr ? SSL_read(ssl_, out, static_cast<int>(count)) : ::recv(fd_, out, count, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

long RawSocket::ReadSome(char* out, std::size_t most) {
  ssize_t got;
  do {
    got = ssl_ != nullptr ? SSL_read(ssl_, out, static_cast<int>(most)) : ::recv(fd_, out, most, 0);
    if (ssl_ != nullptr && got < 0) return -1;
  } while (got < 0 && errno == EINTR);
  return static_cast<long>(got);
}

// Acts on the TCP connection itself, under TLS too.
void RawSocket::ShutdownSending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawSocket::Close() {
  // SSL_free leaves a descriptor set by SSL_set_fd open, so it is closed separately. Resetting
  // both members makes a second Close harmless.
  if (ssl_ != nullptr) SSL_free(std::exchange(ssl_, nullptr));
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

RawListener::RawListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system choose; getsockname then writes the chosen port into address.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

RawListener::~RawListener() {
  if (fd_ >= 0) ::close(fd_);
}

// A failed accept gives a socket whose valid() is false.
RawSocket RawListener::Accept() {
  int fd;
  do {
    fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) SetNoDelay(fd);
  return RawSocket(fd);
}

}  // namespace load
