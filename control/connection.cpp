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
#include "endpoint/handshake.h"
#include "endpoint/upgrade.h"

namespace {

const char kControlPath[] = "/control.ws";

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

}  // namespace

void HandleConnection(ws_common::Stream socket) {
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

  if (handshake->path != kControlPath) {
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
