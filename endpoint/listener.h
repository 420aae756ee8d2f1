#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ws_common {

using Acceptor =
    boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, boost::asio::any_io_executor>;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;

// Runs on the connection's own thread and owns the socket from then on.
using ConnectionHandler = std::function<void(Socket)>;

// A listener on 127.0.0.1:port (IPv4 only), SO_REUSEADDR, backlog 128.
// Throws boost::system::system_error naming the failed step.
Acceptor MakeLoopbackAcceptor(boost::asio::io_context& io, unsigned short port);

// Accepts connections for the life of the listener, each served by `handler`
// on a detached thread of its own. Passing shortages (out of descriptors,
// memory or threads, a connection that died while pending) are logged once
// per burst at WARN and waited out; the loop ends only by throwing
// boost::system::system_error ("accept: ...") when the listener itself fails,
// for instance after it has been shut down. Threads still serving then keep
// using `io`, so it must outlive them (in practice: never destroy it).
[[noreturn]] void RunAcceptLoop(boost::asio::io_context& io, Acceptor& acceptor,
                                ConnectionHandler handler);

}  // namespace ws_common
