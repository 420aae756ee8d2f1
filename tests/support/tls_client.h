#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/tcp_client.h"

// A TLS client for talking to the program in tests, with the same waits and
// time-outs as TcpClient.
//
//   std::string error;
//   auto client = test_support::TlsClient::Connect(port, {}, &error);
//   client->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
//   auto rest = client->ReadUntilClose();
namespace test_support {

struct TlsOptions {
  // The only certificate trusted; empty: the server is not verified at all.
  std::filesystem::path trustAnchor = {};
  // The name the certificate must carry: an IP address or a DNS name. Also
  // sent as SNI when it is a DNS name.
  std::string name = "127.0.0.1";
};

class TlsClient {
 public:
  // Connects to 127.0.0.1:port and completes the TLS handshake; std::nullopt
  // (with OpenSSL's reason in `error`, when given) when it fails.
  static std::optional<TlsClient> Connect(unsigned short port, const TlsOptions& options = {},
                                          std::string* error = nullptr,
                                          std::chrono::milliseconds timeout = kReadTimeout);

  TlsClient(TlsClient&& other) noexcept;
  TlsClient& operator=(TlsClient&& other) noexcept;
  ~TlsClient();

  bool Send(std::string_view bytes);
  std::optional<std::string> ReadUntil(std::string_view marker,
                                       std::chrono::milliseconds timeout = kReadTimeout);
  // Everything until the server closes: close_notify, end of stream or reset.
  TcpClient::Rest ReadUntilClose(std::chrono::milliseconds timeout = kReadTimeout);
  // Drops the connection without close_notify.
  void Close();

 private:
  struct Impl;
  explicit TlsClient(std::unique_ptr<Impl> impl);
  // Waits for more bytes into the buffer; false on end, error or deadline.
  bool ReadMore(std::chrono::steady_clock::time_point deadline);
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
