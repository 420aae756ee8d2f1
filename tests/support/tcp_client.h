#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A plain blocking-style TCP client for talking to the program in tests.
// Every wait has a time-out, so a silent server fails a test instead of
// hanging it.
//
//   auto client = test_support::TcpClient::Connect(port);          // 127.0.0.1
//   client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
//   auto head = client.ReadUntil("\r\n\r\n");                       // the header
//   auto rest = client.ReadUntilClose();                            // EOF?
namespace test_support {

// Waits until `fd` is ready for `events` (poll(2) flags); false once the
// deadline passes or poll fails.
bool WaitForDescriptor(int fd, short events, std::chrono::steady_clock::time_point deadline);

inline constexpr std::chrono::milliseconds kReadTimeout{20000};

class TcpClient {
 public:
  // Connects to a numeric address ("127.0.0.1", "::1", ...) at `port`;
  // std::nullopt when the connection is refused, unreachable or not made
  // within `timeout`.
  static std::optional<TcpClient> TryConnect(const std::string& host, unsigned short port,
                                             std::chrono::milliseconds timeout = kReadTimeout);

  // Connects to 127.0.0.1:port; throws std::runtime_error when it cannot.
  static TcpClient Connect(unsigned short port);

  TcpClient(TcpClient&& other) noexcept;
  TcpClient& operator=(TcpClient&& other) noexcept;
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  ~TcpClient();

  // Sends all of `bytes`; false if the connection failed first.
  bool Send(std::string_view bytes);

  // The bytes received up to and including the first `marker`; bytes after
  // it are kept for the next read. std::nullopt when the connection ends or
  // `timeout` passes before the marker arrives (what came is kept).
  std::optional<std::string> ReadUntil(std::string_view marker,
                                       std::chrono::milliseconds timeout = kReadTimeout);

  // Exactly `count` bytes, or std::nullopt as for ReadUntil.
  std::optional<std::string> ReadExactly(std::size_t count,
                                         std::chrono::milliseconds timeout = kReadTimeout);

  // Everything until the peer closes (or resets) the connection.
  struct Rest {
    std::string data;
    bool closed = false;  // false: `timeout` passed with the connection still open
  };
  Rest ReadUntilClose(std::chrono::milliseconds timeout = kReadTimeout);

  // Half-close: the peer reads end-of-file, this side can still read.
  void ShutdownWrite();
  void Close();
  int fd() const { return fd_; }

 private:
  explicit TcpClient(int fd) : fd_(fd) {}
  // Waits for more bytes into buffer_; false on end, error or deadline.
  bool ReadMore(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace test_support
