#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "endpoint/listener.h"
#include "endpoint/stream.h"

namespace ws_common {

// A TLS peer gets this long to finish its handshake; one that stalls costs
// its own connection only. Browsers on loopback need milliseconds.
inline constexpr std::chrono::seconds kTlsHandshakeDeadline{10};

// The server side of TLS: this machine's certificate and key, TLS 1.2 and
// 1.3 only, forward-secret AEAD cipher suites, no compression, no
// renegotiation, no session tickets.
class TlsServer {
 public:
  // Reads the PEM certificate and key; throws std::runtime_error saying
  // which could not be used.
  TlsServer(const std::filesystem::path& certificateFile, const std::filesystem::path& keyFile);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // The stream for a freshly accepted connection: TLS, handshake done, when
  // its first byte opens a TLS handshake record (0x16, never the first byte
  // of an HTTP request), otherwise the plain connection untouched. A failed
  // or overdue handshake raises boost::system::system_error.
  Stream Open(Socket socket) const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Serves each accepted connection with `handler` over a Stream: over TLS as
// `tls` decides, or always plain when `tls` is null. A connection whose TLS
// handshake fails is closed after one WARN record.
using StreamHandler = std::function<void(Stream)>;
ConnectionHandler ServeStreams(std::shared_ptr<const TlsServer> tls, StreamHandler handler);

}  // namespace ws_common
