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

// Keeps the served certificate from running out while the program runs.
struct CertificateRenewal {
  // How close to its end the served certificate may come.
  std::chrono::seconds margin{0};
  // Called (at most once a minute) once the served certificate is within
  // `margin` of its end: puts a new pair in the files. Its failures are its
  // own to report; exceptions are logged and the old pair is served on.
  std::function<void()> renew;
};

// The server side of TLS: this machine's certificate and key, TLS 1.2 and
// 1.3 only, forward-secret AEAD cipher suites over elliptic-curve
// Diffie-Hellman (X25519, P-256, P-384), no compression, no renegotiation,
// no session tickets.
//
// The files are the truth: before each TLS handshake the server looks at
// them (a stat of each), and when either has changed since it was loaded,
// later handshakes use the new pair. Connections already open keep theirs.
class TlsServer {
 public:
  // Reads the PEM certificate and key; throws std::runtime_error saying
  // which could not be used.
  TlsServer(const std::filesystem::path& certificateFile, const std::filesystem::path& keyFile,
            CertificateRenewal renewal = {});
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // The stream for a freshly accepted connection: TLS, handshake done, when
  // its first byte opens a TLS handshake record (0x16, never the first byte
  // of an HTTP request), otherwise the plain connection untouched. A first
  // byte that does not come within kRequestDeadline is the plain stream's
  // first read error. A failed or overdue handshake raises
  // boost::system::system_error.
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
