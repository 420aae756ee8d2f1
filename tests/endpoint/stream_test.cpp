// A WebSocket over Stream driven asynchronously on the stream's own
// io_context, as a long-lived session does, over plain TCP and over TLS.
#include "endpoint/stream.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "certificate/certificate.h"
#include "certificate/key_pair_files.h"
#include "endpoint/handshake.h"
#include "endpoint/tls_server.h"
#include "endpoint/upgrade.h"
#include "tests/support/bridge_process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

// Echoes every message back until the connection ends; how it ended.
class AsyncEcho {
 public:
  explicit AsyncEcho(ws_common::WebSocket& ws) : ws_(ws) {}

  void Start() {
    buffer_.consume(buffer_.size());
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        ended_ = ec;
        return;
      }
      ws_.text(ws_.got_text());
      ws_.async_write(buffer_.data(), [this](beast::error_code ec, std::size_t) {
        if (ec) {
          ended_ = ec;
          return;
        }
        Start();
      });
    });
  }

  beast::error_code ended() const { return ended_; }

 private:
  ws_common::WebSocket& ws_;
  beast::flat_buffer buffer_;
  beast::error_code ended_;
};

// The server's side: the stream as the listener hands it over, then the
// upgrade and an asynchronous echo run on the stream's own context.
beast::error_code Serve(ws_common::Stream stream, bool expectTls) {
  EXPECT_EQ(stream.IsTls(), expectTls);
  asio::io_context& own = stream.OwnContext();
  auto handshake = ws_common::ReadAndValidateHandshake(stream);
  if (!handshake) {
    ADD_FAILURE() << "the upgrade request was answered by the reader";
    return {};
  }
  ws_common::WebSocket ws = ws_common::CompleteUpgrade(std::move(stream), *handshake);
  AsyncEcho echo(ws);
  echo.Start();
  own.run();
  return echo.ended();
}

// Sends each message, expects it back, then closes.
template <class NextLayer>
void TalkAndClose(websocket::stream<NextLayer>& ws, const std::vector<std::string>& messages) {
  ws.handshake("127.0.0.1", "/control.ws?session=echo");
  for (const std::string& message : messages) {
    ws.write(asio::buffer(message));
    beast::flat_buffer reply;
    ws.read(reply);
    EXPECT_EQ(beast::buffers_to_string(reply.data()), message);
  }
  ws.close(websocket::close_code::normal);
}

TEST(StreamTest, AsyncWebSocketEchoOverPlainAndTls) {
  test_support::TempDir data;
  const auto status = certificate::EnsureCertificate(data.path(), std::chrono::system_clock::now());
  const ws_common::TlsServer tlsServer(status.certificateFile, status.keyFile);
  // Small, joined into one record, and larger than a record or the joining.
  const std::vector<std::string> messages = {"hello", std::string(100000, 'x'), "bye"};

  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    beast::error_code ended;
    std::thread server([&] {
      ws_common::Socket socket(io);
      acceptor.accept(socket);
      try {
        ended = Serve(tlsServer.Open(std::move(socket)), tls);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });

    asio::io_context clientIo;
    if (tls) {
      asio::ssl::context context(asio::ssl::context::tls_client);
      context.load_verify_file(status.certificateFile.string());
      context.set_verify_mode(asio::ssl::verify_peer);
      websocket::stream<asio::ssl::stream<tcp::socket>> ws(clientIo, context);
      beast::get_lowest_layer(ws).connect(acceptor.local_endpoint());
      ws.next_layer().handshake(asio::ssl::stream_base::client);
      TalkAndClose(ws, messages);
    } else {
      websocket::stream<tcp::socket> ws(clientIo);
      ws.next_layer().connect(acceptor.local_endpoint());
      TalkAndClose(ws, messages);
    }
    server.join();
    // The peer's close frame was answered and the connection torn down.
    EXPECT_EQ(ended, websocket::error::closed);
  }
}

// Assigning a stream over one that has a context of its own must not leave
// the old socket on a destroyed context (the sanitizer build catches that).
TEST(StreamTest, AssignedStreamKeepsWorkingOnItsOwnContext) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<tcp::socket> clients;
  std::vector<ws_common::Stream> streams;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back(io).connect(acceptor.local_endpoint());
    ws_common::Socket accepted(io);
    acceptor.accept(accepted);
    streams.emplace_back(std::move(accepted));
    streams.back().OwnContext();
  }
  streams[0] = std::move(streams[1]);

  asio::write(clients[1], asio::buffer(std::string("ping")));
  std::string got(4, '\0');
  asio::async_read(streams[0], asio::buffer(got), [](beast::error_code, std::size_t) {});
  streams[0].OwnContext().run();
  EXPECT_EQ(got, "ping");
}

}  // namespace
