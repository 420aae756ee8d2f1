#include "control/connection.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "control/reply.h"
#include "control/serial_session.h"
#include "endpoint/handshake.h"
#include "endpoint/upgrade.h"
#include "log/logging.h"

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

// Up to this size the read buffer and the reply string are kept from one
// message to the next; a larger one, which only rare large messages need,
// goes back before the connection waits for its next message, so an idle
// connection holds little.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

void ServeMessages(ws_common::WebSocket& ws) {
  // Kept for the whole connection so messages and replies of similar size
  // reuse their memory instead of allocating it anew each time.
  boost::beast::flat_buffer buffer;
  std::string reply;
  for (;;) {
    buffer.consume(buffer.size());
    if (buffer.capacity() > kKeptBufferBytes) {
      buffer.shrink_to_fit();
    }
    if (reply.capacity() > kKeptBufferBytes) {
      std::string().swap(reply);
    }
    boost::beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) {
      // The peer's close, a lost connection, invalid UTF-8 or an oversized
      // message: the library has already sent any close frame owed.
      return;
    }
    if (!ws.got_text()) {
      continue;
    }
    // A flat buffer holds the message in one piece: read it in place.
    const std::string_view message(static_cast<const char*>(buffer.data().data()), buffer.size());
    portable::WriteReplyText(message, reply);
    ws.write(boost::asio::buffer(reply), ec);
    if (ec) {
      return;
    }
  }
}

void ServeSerial(ws_common::Stream stream, const ws_common::HandshakeRequest& handshake) {
  try {
    // A serial connection relays both ways at once, so it runs its
    // WebSocket asynchronously on an io_context of its own, which this
    // thread runs; the accept loop's io_context is never run. The stream
    // owns that context, so it lives as long as the WebSocket.
    boost::asio::io_context& io = stream.OwnContext();
    ws_common::WebSocket ws = ws_common::CompleteUpgrade(std::move(stream), handshake);
    logging::Log("INFO", "serial client connected (session=" + handshake.session + ")");
    portable::ServeSerialSession(ws, io, handshake.session);
    logging::Log("INFO", "serial client disconnected (session=" + handshake.session + ")");
  } catch (const std::exception& e) {
    LogFailure("serial connection failed: ", e);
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
      ServeSerial(std::move(socket), *handshake);
      return;
    }
    const std::string& session = handshake->session;
    ws_common::WebSocket ws = ws_common::CompleteUpgrade(std::move(socket), *handshake);
    logging::Log("INFO", "control client connected (session=" + session + ")");
    ws.text(true);
    ServeMessages(ws);
    logging::Log("INFO", "control client disconnected (session=" + session + ")");
  } catch (const std::exception& e) {
    LogFailure("control connection failed: ", e);
  }
}
