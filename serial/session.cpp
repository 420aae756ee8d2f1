#include "serial/session.h"

#include <poll.h>
#include <termios.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "endpoint/upgrade.h"
#include "log/logging.h"
#include "ports/line_status.h"
#include "serial/commands.h"
#include "serial/relay_core.h"

namespace serial {

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::beast::error_code;

// How often a side that is not being read is looked at for its going: a
// page that leaves while the device is slow, a device that hangs up while
// the page has no credit.
constexpr std::chrono::milliseconds kWatchInterval{200};

// The peer shut its side of the connection (or it failed), whatever data
// it sent before still waits unread.
bool PeerGone(int fd) {
#ifdef POLLRDHUP
  pollfd entry{fd, POLLRDHUP, 0};
#else
  pollfd entry{fd, 0, 0};
#endif
  if (::poll(&entry, 1, 0) <= 0) return false;
#ifdef POLLRDHUP
  if (entry.revents & POLLRDHUP) return true;
#endif
  return (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The terminal hung up (unplugged, its other side closed), whatever bytes
// it still holds for reading.
bool HungUp(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  return (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void LogFailure(const char* what, const std::exception& error) noexcept {
  try {
    logging::Log("WARN", what + logging::ErrorText(error));
  } catch (const std::exception&) {
  }
}

// Runs the relay core's actions on one connection. All of it runs as
// handlers on the connection's own io_context, run by the connection's own
// thread: no two handlers run at once, so nothing here needs a lock, and the
// core keeps Beast's rule of one reader and one writer.
class Session final : public RelayActions {
 public:
  Session(ws_common::WebSocket& ws, net::io_context& io, std::string session)
      : ws_(ws), io_(io), session_(std::move(session)), port_(io), watch_(io), core_(*this) {}

  ~Session() override {
    // Only when a handler threw: the port must not stay open or claimed.
    if (port_.is_open()) {
      try {
        ClosePortNow();
        logging::Log("INFO", "serial port closed (session=" + session_ + ", com=" + com_ + ", " +
                                 std::to_string(core_.toDevice().written) +
                                 " bytes to the device, " + std::to_string(core_.toPage().read) +
                                 " bytes from the device, connection failed)");
      } catch (...) {
      }
    }
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Run() {
    websocket::stream_base::timeout timeouts{};
    // A page that never answers our close must not hold the thread.
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // Port data goes out as one frame per write: fragments of the library's
    // default size would cost a system call per 4 KiB.
    ws_.auto_fragment(false);
    // Runs inside the read, before the library answers the page's close,
    // so the port is closed and free by the time the page hears back.
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::close) core_.PageClosing();
    });
    core_.Start();
    Watch();
    io_.run();
  }

  // ---------------------------------------------------------- the page
  void ReadPage(std::size_t maxBytes) override {
    // Grows to a port's chunk only once a port is open: an idle connection
    // holds a command's worth.
    if (pageBuffer_.size() < maxBytes) pageBuffer_.resize(maxBytes);
    ws_.async_read_some(net::buffer(pageBuffer_.data(), maxBytes),
                        [this](error_code ec, std::size_t read) {
                          if (ec) {
                            // The page's close (the port is released
                            // already), a lost connection, or a protocol
                            // fault the library has answered.
                            core_.PageReadFailed(ec == websocket::error::closed);
                          } else {
                            // The core takes its copy before it reads again
                            // into the same buffer.
                            core_.PageRead(std::string_view(pageBuffer_.data(), read),
                                           ws_.got_text(), ws_.is_message_done());
                          }
                          Watch();
                        });
  }

  void WritePage(bool text, std::string_view payload) override {
    ws_.text(text);
    ws_.async_write(net::buffer(payload.data(), payload.size()),
                    [this](error_code ec, std::size_t) {
                      core_.PageWritten(!ec);
                      if (ec) ws_.next_layer().Close();
                      Watch();
                    });
  }

  void ClosePage(std::uint16_t code, std::string_view reason) override {
    websocket::close_reason frame(code);
    frame.reason = std::string(reason);
    ws_.async_close(frame, [this](error_code ec) {
      core_.PageEnded(!ec);
      Watch();
    });
  }

  // ---------------------------------------------------------- the port
  void ReadDevice(std::size_t maxBytes) override {
    if (readBuffer_.size() < kChunk) readBuffer_.resize(kChunk);
    port_.async_read_some(net::buffer(readBuffer_.data(), maxBytes),
                          [this](error_code ec, std::size_t read) {
                            // Every read ends here, with the bytes it got,
                            // even when the port went in the same turn.
                            if (decoder_) {
                              DecodeAndHandOn(read);
                            } else {
                              core_.DeviceRead(std::string_view(readBuffer_.data(), read));
                            }
                            if (ec && ec != net::error::operation_aborted) {
                              core_.DeviceLost(ec.message());
                            }
                            Watch();
                          });
  }

  void WriteDevice(std::string_view bytes) override {
    port_.async_write_some(net::buffer(bytes.data(), bytes.size()),
                           [this](error_code ec, std::size_t written) {
                             if (ec == net::error::operation_aborted) return;
                             if (ec) {
                               core_.DeviceLost(ec.message());
                             } else {
                               core_.DeviceWrote(written);
                             }
                             Watch();
                           });
  }

  std::optional<RequestError> OpenPort(const OpenRequest& request) override {
    auto opened = OpenListedPort(request);
    if (auto* error = std::get_if<RequestError>(&opened)) return std::move(*error);
    OpenedPort& port = std::get<OpenedPort>(opened);
    port_.assign(port.line.fd());
    port.line.Release();
    claim_ = std::move(port.claim);
    com_ = request.com;
    if (serial_line::MarksLineErrors(request.settings)) {
      // Parity is on: the kernel marks line errors in the bytes, and the
      // driver's counters (where it has them) tell what each one was.
      decoder_.emplace();
      serial_line::DescriptorDevice device(port_.native_handle());
      counted_ = serial_line::ReadLineCounters(device, counters_) == 0;
    }
    logging::Log("INFO", "serial port opened (session=" + session_ + ", com=" + com_ + ", " +
                             serial_line::SettingsText(request.settings) + ")");
    return std::nullopt;
  }

  int ChangeSignals(const serial_line::SignalChange& change) override {
    serial_line::DescriptorDevice device(port_.native_handle());
    return serial_line::ChangeSignals(device, change);
  }

  int ReadSignals(serial_line::InputSignals& signals) override {
    serial_line::DescriptorDevice device(port_.native_handle());
    return serial_line::ReadSignals(device, signals);
  }

  int FlushPort(bool output, bool input) override {
    if (!output && !input) return 0;
    const int queues = output && input ? TCIOFLUSH : output ? TCOFLUSH : TCIFLUSH;
    return ::tcflush(port_.native_handle(), queues) == 0 ? 0 : errno;
  }

  void ReleasePort(const PortClosedRecord& record) override {
    ClosePortNow();
    logging::Log("INFO", "serial port closed (session=" + session_ + ", com=" + record.com + ", " +
                             std::to_string(record.bytesToDevice) + " bytes to the device, " +
                             std::to_string(record.bytesFromDevice) + " bytes from the device, " +
                             record.why + ")");
  }

 private:
  // Takes the line's error marks out of `read` raw bytes and hands the data
  // on with each error at its place.
  void DecodeAndHandOn(std::size_t read) {
    decoded_.clear();
    marks_.clear();
    decoder_->Decode(reinterpret_cast<const std::uint8_t*>(readBuffer_.data()), read, decoded_,
                     marks_);
    serial_line::LineCounters delta;
    if (counted_ && read > 0) {
      serial_line::DescriptorDevice device(port_.native_handle());
      serial_line::LineCounters now;
      if (serial_line::ReadLineCounters(device, now) == 0) {
        delta = serial_line::CounterDelta(counters_, now);
        counters_ = now;
      }
    }
    events_.clear();
    for (const serial_line::LineErrorAt& error :
         serial_line::ClassifyLineErrors(marks_, decoded_.size(), delta)) {
      events_.push_back({error.offset, serial_line::LineErrorName(error.error)});
    }
    core_.DeviceRead(decoded_, events_);
  }

  void ClosePortNow() {
    // Pending port operations end as aborted; the claim goes with the line.
    serial_line::EndExclusiveUse(port_.native_handle());
    error_code ignored;
    port_.close(ignored);
    claim_.reset();
  }

  // Looks after a side the core is not reading: only then can its going
  // pass unseen.
  void Watch() {
    if (core_.page() == PageState::kGone) {
      watch_.cancel();
      return;
    }
    if (watching_ == Io::kBusy || !(core_.PageUnwatched() || core_.DeviceUnwatched())) return;
    watching_ = Io::kBusy;
    watch_.expires_after(kWatchInterval);
    watch_.async_wait([this](error_code ec) {
      watching_ = Io::kIdle;
      if (ec) return;
      if (core_.DeviceUnwatched() && HungUp(port_.native_handle())) {
        core_.DeviceLost("the device hung up");
      }
      if (core_.PageUnwatched()) {
        if (PeerGone(ws_.next_layer().Lowest().native_handle())) {
          core_.PageGone();
          ws_.next_layer().Close();
        } else if (ping_ == Io::kIdle && core_.page() == PageState::kOpen) {
          // A page that closed its connection while its bytes still wait
          // for the device has its end queued behind them, where it cannot
          // be read. A ping reaches it anyway, and a connection that is gone
          // answers with a reset, which the next look sees.
          ping_ = Io::kBusy;
          ws_.async_ping({}, [this](error_code) { ping_ = Io::kIdle; });
        }
      }
      Watch();
    });
  }

  ws_common::WebSocket& ws_;
  net::io_context& io_;
  const std::string session_;
  std::vector<char> pageBuffer_;
  net::posix::stream_descriptor port_;
  std::optional<PortClaim> claim_;
  std::string com_;
  std::vector<char> readBuffer_;  // made when a port first opens
  // Only on a line with parity on, whose reads carry the kernel's marks.
  std::optional<serial_line::LineStatusDecoder> decoder_;
  bool counted_ = false;  // the driver counts line errors
  serial_line::LineCounters counters_;
  std::string decoded_;
  std::vector<serial_line::LineErrorAt> marks_;
  std::vector<LineEventAt> events_;
  net::steady_timer watch_;
  Io watching_ = Io::kIdle;
  Io ping_ = Io::kIdle;
  RelayCore core_;
};

}  // namespace

void ServeSerialConnection(ws_common::Stream stream, const ws_common::HandshakeRequest& handshake) {
  try {
    // A serial connection relays both ways at once, so it runs its
    // WebSocket asynchronously on an io_context of its own, which this
    // thread runs; the accept loop's io_context is never run. The stream
    // owns that context, so it lives as long as the WebSocket.
    net::io_context& io = stream.OwnContext();
    ws_common::WebSocket ws = ws_common::CompleteUpgrade(std::move(stream), handshake);
    logging::Log("INFO", "serial client connected (session=" + handshake.session + ")");
    Session(ws, io, handshake.session).Run();
    logging::Log("INFO", "serial client disconnected (session=" + handshake.session + ")");
  } catch (const std::exception& e) {
    LogFailure("serial connection failed: ", e);
  }
}

}  // namespace serial
