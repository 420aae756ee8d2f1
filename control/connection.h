#pragma once

#include <boost/asio/ip/tcp.hpp>

// Serves one control connection from its first byte to its end; never throws.
void HandleConnection(boost::asio::ip::tcp::socket socket);
