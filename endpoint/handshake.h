#pragma once

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "endpoint/stream.h"

namespace ws_common {

struct HandshakeRequest {
  boost::beast::http::request<boost::beast::http::string_body> request;
  std::string path;
  std::string session;
  std::string origin;
  bool hasOrigin = false;
};

// Reads one HTTP request, answers preflights and refused origins itself
// (returning nothing) and hands every other request back. Read and write
// failures are raised as boost::system::system_error.
// Works the same over a bare socket and over a Stream, plain or TLS.
std::optional<HandshakeRequest> ReadAndValidateHandshake(Stream& stream);
std::optional<HandshakeRequest> ReadAndValidateHandshake(boost::asio::ip::tcp::socket& socket);

// Writes one HTTP/1.1 text/plain response; write failures are dropped.
void WritePlainResponse(Stream& stream, boost::beast::http::status status, const std::string& body);
void WritePlainResponse(boost::asio::ip::tcp::socket& socket, boost::beast::http::status status,
                        const std::string& body);

}  // namespace ws_common
