#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace endpoint_test {

// The server's half of one connection; it owns the accepted socket, and the
// connection closes when it returns (or throws).
using ServeFunction = std::function<void(boost::asio::ip::tcp::socket)>;

struct ExchangeResult {
  std::string response;      // every byte the client received before the close
  std::exception_ptr error;  // what the server side threw, if anything
};

// Runs one real TCP exchange over 127.0.0.1: the server side runs `serve` on
// a thread of its own while the client writes `request` raw, optionally
// half-closes, and then reads until the server closes the connection.
ExchangeResult Exchange(const std::string& request, const ServeFunction& serve,
                        bool closeAfterSending = false);

// The error code carried by a boost::system::system_error in `error`; a
// default (success) code when there is none or it is of another kind.
boost::system::error_code ErrorCodeOf(const std::exception_ptr& error);

struct ParsedResponse {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> fields;  // in the order sent
  std::string rest;                                         // body and anything after
};

// Splits a raw HTTP response at its first blank line.
ParsedResponse ParseResponse(const std::string& raw);

}  // namespace endpoint_test
