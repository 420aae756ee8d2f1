#include "endpoint/handshake.h"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include "endpoint/origin_policy.h"
#include "endpoint/socket_deadline.h"
#include "endpoint/target.h"
#include "log/logging.h"

namespace ws_common {

namespace http = boost::beast::http;

namespace {

using Request = http::request<http::string_body>;

// Our own answers set every header field themselves, in a fixed order;
// nothing (no "Server", no "Connection") is added behind our back.
template <class SyncStream, class Response>
void WriteOrThrow(SyncStream& socket, Response& response) {
  boost::system::error_code error;
  http::write(socket, response, error);
  if (error) {
    throw boost::system::system_error(error);
  }
}

int NativeHandle(Stream& stream) { return stream.Lowest().native_handle(); }
int NativeHandle(boost::asio::ip::tcp::socket& socket) { return socket.native_handle(); }

// The request parser's default limits (8192-byte header, 1 MiB body) bound
// what a peer can make us hold, and kRequestDeadline how long; the buffer
// dies with the call so bytes past the request are never handed on.
template <class SyncStream>
Request ReadRequest(SyncStream& socket) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  boost::system::error_code error;
  {
    const SocketDeadline deadline(NativeHandle(socket), kRequestDeadline);
    http::read(socket, buffer, parser, error);
    // The deadline may also have passed while the first byte was awaited.
    if (deadline.Expired() || error == boost::asio::error::timed_out) {
      throw boost::system::system_error(boost::asio::error::timed_out, RequestOverdue());
    }
  }
  if (error) {
    throw boost::system::system_error(error);
  }
  return parser.release();
}

// The first "Origin" field decides; a second one cannot override it.
std::string FirstOrigin(const Request& request) {
  const auto fields = request.equal_range(http::field::origin);
  return fields.first == fields.second ? std::string() : std::string(fields.first->value());
}

template <class SyncStream>
void AnswerPreflight(SyncStream& socket, const Request& request, const std::string& origin,
                     bool allowed, bool hasOrigin) {
  http::response<http::empty_body> response;
  response.version(request.version());
  response.result(allowed ? http::status::no_content : http::status::forbidden);
  response.set(http::field::vary, "Origin");
  if (allowed && hasOrigin) {
    response.set(http::field::access_control_allow_origin, origin);
    response.set(http::field::access_control_allow_methods, "GET, OPTIONS");
    const auto requested = request.find(http::field::access_control_request_headers);
    response.set(http::field::access_control_allow_headers,
                 requested == request.end() ? boost::beast::string_view("Content-Type")
                                            : requested->value());
    response.set(http::field::access_control_max_age, "86400");
  }
  response.prepare_payload();  // "Content-Length: 0", last
  WriteOrThrow(socket, response);
}

template <class SyncStream>
void RefuseOrigin(SyncStream& socket, const Request& request, const std::string& origin) {
  logging::Log("WARN",
               "WsServer: rejected WebSocket handshake, disallowed Origin: \"" + origin + "\"");
  http::response<http::string_body> response;
  response.version(request.version());
  response.result(http::status::forbidden);
  response.set(http::field::content_type, "text/plain");
  response.set(http::field::vary, "Origin");
  response.body() = "Origin not allowed";
  response.prepare_payload();
  WriteOrThrow(socket, response);
}

template <class SyncStream>
std::optional<HandshakeRequest> ReadAndValidate(SyncStream& socket) {
  Request request = ReadRequest(socket);

  std::string origin = FirstOrigin(request);
  const bool allowed = OriginAllowed(origin);
  const bool hasOrigin = !origin.empty() && origin != "null";

  // Preflights are answered whatever the target, so a page learns about the
  // origin policy before it tries to open anything.
  if (request.method() == http::verb::options) {
    AnswerPreflight(socket, request, origin, allowed, hasOrigin);
    return std::nullopt;
  }
  if (!allowed) {
    RefuseOrigin(socket, request, origin);
    return std::nullopt;
  }

  ParsedTarget target = ParseTarget(std::string(request.target()));
  HandshakeRequest handshake;
  handshake.request = std::move(request);
  handshake.path = std::move(target.path);
  handshake.session = std::move(target.session);
  handshake.origin = std::move(origin);
  handshake.hasOrigin = hasOrigin;
  return handshake;
}

template <class SyncStream>
void WritePlain(SyncStream& socket, http::status status, const std::string& body) {
  http::response<http::string_body> response;
  response.version(11);
  response.result(status);
  response.set(http::field::content_type, "text/plain");
  response.body() = body;
  response.prepare_payload();
  // The connection is ended right after this answer whatever happens, so a
  // peer that has already gone needs no report.
  boost::system::error_code ignored;
  http::write(socket, response, ignored);
}

}  // namespace

std::optional<HandshakeRequest> ReadAndValidateHandshake(Stream& stream) {
  return ReadAndValidate(stream);
}

std::optional<HandshakeRequest> ReadAndValidateHandshake(boost::asio::ip::tcp::socket& socket) {
  return ReadAndValidate(socket);
}

void WritePlainResponse(Stream& stream, http::status status, const std::string& body) {
  WritePlain(stream, status, body);
}

void WritePlainResponse(boost::asio::ip::tcp::socket& socket, http::status status,
                        const std::string& body) {
  WritePlain(socket, status, body);
}

}  // namespace ws_common
