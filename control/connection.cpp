#include "control/connection.h"

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "control/reply.h"
#include "endpoint/upgrade.h"
#include "log/logging.h"

namespace portable {

namespace {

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
    WriteReplyText(message, reply);
    ws.write(boost::asio::buffer(reply), ec);
    if (ec) {
      return;
    }
  }
}

}  // namespace

void ServeControlConnection(ws_common::Stream stream,
                            const ws_common::HandshakeRequest& handshake) {
  try {
    const std::string& session = handshake.session;
    ws_common::WebSocket ws = ws_common::CompleteUpgrade(std::move(stream), handshake);
    logging::Log("INFO", "control client connected (session=" + session + ")");
    ws.text(true);
    ServeMessages(ws);
    logging::Log("INFO", "control client disconnected (session=" + session + ")");
  } catch (const std::exception& e) {
    LogFailure("control connection failed: ", e);
  }
}

}  // namespace portable
