#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Blocking loopback TCP with TCP_NODELAY, nothing in between: the load tool
// must cost as little as possible so that the figures are the server's.
// Optionally TLS over it, for wss://, unverified (the figure is the cost of
// the encryption, not of checking a certificate).
struct ssl_st;

namespace load {

class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : fd_(fd) {}
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket();

  // Connects to 127.0.0.1:port; an invalid socket when that fails.
  static RawSocket Connect(unsigned short port);

  bool valid() const { return fd_ >= 0; }

  // Completes a TLS handshake as a client; from then on every read and
  // write goes through TLS. False when the handshake fails.
  bool StartTls();
  int fd() const { return fd_; }

  // Sends every byte; false when the connection failed first.
  bool SendAll(std::string_view bytes);
  // Reads exactly `count` bytes into `out`; false on end or error.
  bool ReadExactly(char* out, std::size_t count);
  // Reads what is there, at most `most` bytes; 0 at end, -1 on error.
  long ReadSome(char* out, std::size_t most);
  // The peer reads end-of-file; this side can still read.
  void ShutdownSending();
  void Close();

 private:
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
};

// A listener on 127.0.0.1 at a port the system picks.
class RawListener {
 public:
  RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  ~RawListener();

  unsigned short port() const { return port_; }
  RawSocket Accept();

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

}  // namespace load
