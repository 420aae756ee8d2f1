/*
 * A TCP client for tests on a non-blocking socket, where each wait is bounded by a deadline.
 * ReadMore collects received bytes in buffer_; ReadUntil and ReadExactly take what they need from
 * its front and leave the rest for the next read, while ReadUntilClose takes all of it. Once
 * ended_ is set, no more is received, but buffered bytes can still be read.
 */
#include "tests/support/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool WaitForDescriptor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew in each round, so interruptions by signals do not lengthen the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Also keeps a negative number from poll, which would take it as "wait forever".
    if (left <= 0) {
      return false;
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    // True for an error or hang-up too; the caller's next socket call finds out which.
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

std::optional<TcpClient> TcpClient::TryConnect(const std::string& host, unsigned short port,
                                               std::chrono::milliseconds timeout) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  // Accepts numeric addresses only, without a name lookup. Both pointers view the same storage,
  // and the first form that parses decides the family.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    throw std::invalid_argument("not a numeric address: " + host);
  }

  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::nullopt;
  }
  // Owns the descriptor from here on, so each early return closes it.
  TcpClient client(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS || !WaitForDescriptor(fd, POLLOUT, Clock::now() + timeout)) {
      return std::nullopt;
    }
    int error = 0;
    socklen_t size = sizeof error;
    // Writable means only that the attempt is over; SO_ERROR tells whether it succeeded or, say,
    // was refused.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return std::nullopt;
    }
  }
  return client;
}

TcpClient TcpClient::Connect(unsigned short port) {
  auto client = TryConnect("127.0.0.1", port);
  if (!client) {
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  return std::move(*client);
}

// Leaves -1 behind, so the moved-from client does not close the descriptor as well.
TcpClient::TcpClient(TcpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), ended_(other.ended_) {}

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    ended_ = other.ended_;
  }
  return *this;
}

TcpClient::~TcpClient() { Close(); }

void TcpClient::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TcpClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool TcpClient::Send(std::string_view bytes) {
  // One deadline for the whole message, not for each piece.
  const auto deadline = Clock::now() + kReadTimeout;
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and could end the
    // test program.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      // The system may take only part: if 4 of 10 bytes go out, the next round sends the other 6.
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!WaitForDescriptor(fd_, POLLOUT, deadline)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// Returns true as soon as some bytes arrive. False means the deadline passed or the stream ended,
// and ended_ tells which.
bool TcpClient::ReadMore(Clock::time_point deadline) {
  while (!ended_) {
    char chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!WaitForDescriptor(fd_, POLLIN, deadline)) {
        return false;
      }
      continue;
    }
    ended_ = true;  // end of stream, or the connection failed
  }
  return false;
}

std::optional<std::string> TcpClient::ReadUntil(std::string_view marker,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Searches the whole buffer each time, so a marker split across two receives is found. With
    // "ab\ncd" and the marker "\n" it returns "ab\n" and keeps "cd"; on a timeout everything stays
    // buffered.
    const std::size_t at = buffer_.find(marker);
    if (at != std::string::npos) {
      std::string head = buffer_.substr(0, at + marker.size());
      buffer_.erase(0, at + marker.size());
      return head;
    }
    if (!ReadMore(deadline)) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> TcpClient::ReadExactly(std::size_t count,
                                                  std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (buffer_.size() < count) {
    if (!ReadMore(deadline)) {
      return std::nullopt;
    }
  }
  std::string head = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return head;
}

TcpClient::Rest TcpClient::ReadUntilClose(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (ReadMore(deadline)) {
  }
  // The flag tells a closed connection from a timeout.
  Rest rest{std::move(buffer_), ended_};
  // A moved-from string has no specified content, so it is emptied explicitly.
  buffer_.clear();
  return rest;
}

}  // namespace test_support
