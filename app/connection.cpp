#include "app/connection.h"

#include <exception>
#include <optional>
#include <utility>

#include <boost/beast/http/status.hpp>

#include "control/connection.h"
#include "endpoint/handshake.h"
#include "log/logging.h"
#include "serial/session.h"

namespace app {

namespace {

const char kControlPath[] = "/control.ws";
const char kSerialPath[] = "/serial.ws";

// A record of what ended a connection. Writing it may fail as well (out of
// memory again); then the record is lost, and the process goes on.
void LogFailure(const char* what, const std::exception& error) noexcept {
  try {
    logging::Log("WARN", what + logging::ErrorText(error));
  } catch (const std::exception&) {
  }
}

}  // namespace

void HandleConnection(ws_common::Stream socket) {
  std::optional<ws_common::HandshakeRequest> handshake;
  try {
    handshake = ws_common::ReadAndValidateHandshake(socket);
  } catch (const std::exception& e) {
    LogFailure("handshake read failed: ", e);
    return;
  }
  if (!handshake) {
    return;  // already answered: a preflight or a refused origin
  }

  // Everything from here on, refusals included, runs under the connection's
  // guard: whatever fails (running out of memory, say) ends this connection
  // and nothing else.
  try {
    const bool serial = handshake->path == kSerialPath;
    if (handshake->path != kControlPath && !serial) {
      ws_common::WritePlainResponse(socket, boost::beast::http::status::not_found,
                                    "Unknown target: " + handshake->path);
      return;
    }
    if (handshake->session.empty()) {
      ws_common::WritePlainResponse(socket, boost::beast::http::status::bad_request,
                                    "Missing required 'session' query parameter");
      return;
    }
    if (serial) {
      serial::ServeSerialConnection(std::move(socket), *handshake);
    } else {
      portable::ServeControlConnection(std::move(socket), *handshake);
    }
  } catch (const std::exception& e) {
    LogFailure("connection failed: ", e);
  }
}

}  // namespace app
