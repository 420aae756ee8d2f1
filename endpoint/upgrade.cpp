#include "endpoint/upgrade.h"

#include <string>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream_base.hpp>
#include <boost/system/system_error.hpp>

namespace ws_common {

namespace websocket = boost::beast::websocket;

namespace {

// Repeats the page's origin on the 101 and on every refusal the library
// writes, so a CORS-aware client can read the answer either way.
class OriginDecorator {
 public:
  explicit OriginDecorator(std::string origin) : origin_(std::move(origin)) {}

  void operator()(websocket::response_type& response) const {
    response.set(boost::beast::http::field::access_control_allow_origin, origin_);
    response.set(boost::beast::http::field::vary, "Origin");
  }

 private:
  std::string origin_;
};

}  // namespace

WebSocket CompleteUpgrade(Stream socket, const HandshakeRequest& handshake) {
  // Every other stream option stays at the library's default: no
  // permessage-deflate for the server, 16 MiB messages, no time-outs, no
  // sub-protocol.
  WebSocket stream(std::move(socket));
  if (handshake.hasOrigin) {
    stream.set_option(websocket::stream_base::decorator(OriginDecorator(handshake.origin)));
  }
  boost::system::error_code error;
  stream.accept(handshake.request, error);
  if (error) {
    // The stream (and the connection) goes with this frame, before the
    // caller sees the error.
    throw boost::system::system_error(error);
  }
  return stream;
}

}  // namespace ws_common
