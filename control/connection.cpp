#include "control/connection.h"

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

#include "app/logging.h"
#include "control/reply.h"
#include "control/serial_session.h"
#include "endpoint/handshake.h"
#include "endpoint/upgrade.h"

namespace {

const char kControlPath[] = "/control.ws";
const char kSerialPath[] = "/serial.ws";

void ServeMessages(ws_common::WebSocket& ws) {
  // Kept for the whole connection so messages of similar size reuse them.
  boost::beast::flat_buffer buffer;
  portable::ReplyWriter replies;
  for (;;) {
    buffer.consume(buffer.size());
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
    const std::string_view reply = replies.Reply(message);
    ws.write(boost::asio::buffer(reply.data(), reply.size()), ec);
    if (ec) {
      return;
    }
  }
}

void ServeSerial(boost::asio::ip::tcp::socket socket,
                 const ws_common::HandshakeRequest& handshake) {
  try {
    // A serial connection relays both ways at once, so it runs its
    // WebSocket asynchronously on an io_context of its own, which this
    // thread runs; the accept loop's io_context is never run.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket local(io);
    local.assign(boost::asio::ip::tcp::v4(), socket.release());
    ws_common::WebSocket ws = ws_common::CompleteUpgrade(std::move(local), handshake);
    logging::Log("INFO", "serial client connected (session=" + handshake.session + ")");
    portable::ServeSerialSession(ws, io, handshake.session);
    logging::Log("INFO", "serial client disconnected (session=" + handshake.session + ")");
  } catch (const std::exception& e) {
    logging::Log("WARN", "serial connection failed: " + logging::ErrorText(e));
  }
}

}  // namespace

void HandleConnection(boost::asio::ip::tcp::socket socket) {
  std::optional<ws_common::HandshakeRequest> handshake;
  try {
    handshake = ws_common::ReadAndValidateHandshake(socket);
  } catch (const std::exception& e) {
    logging::Log("WARN", "handshake read failed: " + logging::ErrorText(e));
    return;
  }
  if (!handshake) {
    return;  // already answered: a preflight or a refused origin
  }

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

  const std::string session = handshake->session;
  if (serial) {
    ServeSerial(std::move(socket), *handshake);
    return;
  }
  try {
    ws_common::WebSocket ws = ws_common::CompleteUpgrade(std::move(socket), *handshake);
    logging::Log("INFO", "control client connected (session=" + session + ")");
    ws.text(true);
    ServeMessages(ws);
    logging::Log("INFO", "control client disconnected (session=" + session + ")");
  } catch (const std::exception& e) {
    logging::Log("WARN", "control connection failed: " + logging::ErrorText(e));
  }
}
