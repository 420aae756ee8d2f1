/*
 * Makes asynchronous WebSocket operations look blocking by running an io_context on the calling
 * thread. Handlers run only while RunUntil or Poll drives that context, so the state they share
 * needs no lock. A handshake, write, ping or close reports through one busy flag, while a separate
 * read renews itself after each message and fills a queue. Connect comes first; once ended is set,
 * sends, pings and closes fail and no new read starts, but queued messages can still be collected.
 */
#include "tests/support/ws_client.h"

#include <deque>
#include <functional>
#include <sstream>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace test_support {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct WsClient::Impl {
  // Declared before ws, which is built on it and must be destroyed first.
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws{io};
  websocket::response_type upgrade;
  bool upgraded = false;

  beast::flat_buffer buffer;
  bool reading = false;
  bool ended = false;  // no read may follow
  std::deque<WsMessage> received;

  bool busy = false;  // a handshake, write, ping or close is under way
  error_code busyResult;
  std::string outgoing;  // must live until its write completes
  int pongs = 0;

  Impl() {
    // Beast calls this while a read is processing incoming frames, so pongs are counted only as
    // long as a read is pending.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        ++pongs;
      }
    });
  }

  ~Impl() { Drop(); }

  // Operations still pending finish with an error, but their handlers run only when the io_context
  // is next driven.
  void Drop() {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  // Runs the client's pending operations until `done` holds. A time-out
  // drops the connection, since the operations still pending can then
  // neither be finished nor abandoned cleanly.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // One deadline covers the whole wait, so a stream of unrelated handlers cannot extend it.
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!done()) {
      // An io_context that ran out of work stays stopped, and would run nothing more without a
      // restart.
      io.restart();
      // Zero means either that time ran out or that no work is left. Only the first drops the
      // connection; both return false.
      if (io.run_one_until(deadline) == 0 && !done()) {
        if (Clock::now() >= deadline) {
          Drop();
          ended = true;
        }
        return false;
      }
    }
    return true;
  }

  void StartRead() {
    // A stream allows one read at a time, and none before the upgrade or after the end, so callers
    // may call this freely.
    if (reading || ended || !upgraded) {
      return;
    }
    reading = true;
    // The last message was already copied into its payload, and async_read appends, so old bytes
    // would otherwise lead the next message.
    buffer.consume(buffer.size());
    ws.async_read(buffer, [this](error_code ec, std::size_t) {
      reading = false;
      WsMessage message;
      if (!ec) {
        message.kind = ws.got_text() ? WsMessage::Kind::kText : WsMessage::Kind::kBinary;
        message.payload = beast::buffers_to_string(buffer.data());
        received.push_back(std::move(message));
        // The next read starts at once, so several messages can queue up during a single wait.
        StartRead();
        return;
      }
      ended = true;
      if (ec == websocket::error::closed) {
        message.kind = WsMessage::Kind::kClosed;
        message.closeCode = ws.reason().code;
        message.payload = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      } else {
        message.kind = WsMessage::Kind::kFailed;
        message.payload = ec.message();
      }
      // The ending is queued behind earlier messages, so Read delivers those first and reports it
      // once.
      received.push_back(std::move(message));
    });
  }

  // Starts one operation that reports through `busy`, keeps reading while
  // it runs, and waits for it.
  template <typename Start>
  bool RunOperation(Start start, std::chrono::milliseconds timeout) {
    busy = true;
    busyResult = {};
    // The extra parameters absorb the byte count that a write reports and a handshake does not.
    start([this](error_code ec, auto&&...) {
      busy = false;
      busyResult = ec;
    });
    // Replies, pongs and close frames are taken in only by a read, so one has to be pending while
    // the operation runs. During the handshake this does nothing, as upgraded is still false.
    StartRead();
    return RunUntil([this] { return !busy; }, timeout) && !busyResult;
  }

  bool Send(const std::string& data, bool text, std::chrono::milliseconds timeout) {
    if (!upgraded || ended) {
      return false;
    }
    // Safe to overwrite, since the previous write has either completed or timed out, and a
    // time-out sets ended, which returns above.
    outgoing = data;
    ws.text(text);
    return RunOperation(
        [this](auto handler) { ws.async_write(net::buffer(outgoing), std::move(handler)); },
        timeout);
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() = default;

bool WsClient::Connect(unsigned short port, const std::string& target, const std::string& origin,
                       std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  const net::ip::tcp::endpoint server(net::ip::make_address("127.0.0.1"), port);
  error_code ec;
  beast::get_lowest_layer(c.ws).connect(server, ec);
  if (ec) {
    return false;
  }
  if (!origin.empty()) {
    // The decorator stays in the stream and runs when the request is built, so it holds its own
    // copy of origin.
    c.ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      request.set(beast::http::field::origin, origin);
    }));
  }
  const std::string host = "127.0.0.1:" + std::to_string(port);
  c.upgraded = c.RunOperation(
      [&](auto handler) { c.ws.async_handshake(c.upgrade, host, target, std::move(handler)); },
      timeout);
  return c.upgraded;
}

int WsClient::UpgradeStatus() const { return static_cast<int>(impl_->upgrade.result_int()); }

std::string WsClient::UpgradeResponse() const {
  std::ostringstream text;
  text << impl_->upgrade;
  return text.str();
}

bool WsClient::SendText(const std::string& text, std::chrono::milliseconds timeout) {
  return impl_->Send(text, true, timeout);
}

bool WsClient::SendBinary(const std::string& bytes, std::chrono::milliseconds timeout) {
  return impl_->Send(bytes, false, timeout);
}

WsMessage WsClient::Read(std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  c.StartRead();
  // A message already queued ends the wait before any handler runs. The second condition covers a
  // connection with no read pending, which would otherwise never settle.
  const bool settled = c.RunUntil([&c] { return !c.received.empty() || !c.reading; }, timeout);
  if (c.received.empty()) {
    // The default kind is kTimedOut, so it changes only when the wait settled with nothing queued,
    // as after the ending was already collected.
    WsMessage none;
    if (settled) {
      none.kind = WsMessage::Kind::kFailed;
      none.payload = "no open connection to read from";
    }
    return none;
  }
  WsMessage message = std::move(c.received.front());
  c.received.pop_front();
  return message;
}

void WsClient::SendWholeFrames() {
  impl_->ws.auto_fragment(false);
  // 1 << 20 is 1048576 bytes.
  impl_->ws.write_buffer_bytes(1 << 20);
}

std::optional<WsMessage> WsClient::Poll() {
  Impl& c = *impl_;
  c.StartRead();
  // Poll runs only handlers that are ready now; the restart is needed in case the context had
  // stopped.
  c.io.restart();
  c.io.poll();
  if (c.received.empty()) {
    return std::nullopt;
  }
  WsMessage message = std::move(c.received.front());
  c.received.pop_front();
  return message;
}

bool WsClient::Ping(std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  if (!c.upgraded || c.ended) {
    return false;
  }
  // Taken before the ping goes out, because the pong may arrive while the write is still being
  // waited for. With 2 counted before, a count of 3 means success; the check on ended stops the
  // wait when the connection is lost.
  const int before = c.pongs;
  return c.RunOperation([&c](auto handler) { c.ws.async_ping({}, std::move(handler)); }, timeout) &&
         c.RunUntil([&c, before] { return c.pongs > before || c.ended; }, timeout) &&
         c.pongs > before;
}

bool WsClient::Close(std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  // Also false when the peer closed first and a read has already seen it.
  if (!c.upgraded || c.ended) {
    return false;
  }
  return c.RunOperation(
      [&c](auto handler) { c.ws.async_close(websocket::close_code::normal, std::move(handler)); },
      timeout);
}

}  // namespace test_support
