#include "control/serial_session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

#include "app/logging.h"
#include "control/dispatch.h"
#include "control/nesting_limit.h"
#include "control/serial_commands.h"

namespace portable {

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::beast::error_code;

// One read from either side takes at most this much.
constexpr std::size_t kChunk = 64 * 1024;
// Bytes the bridge holds for each direction before it stops reading the
// side they come from, so a side that doesn't keep up cannot make the
// bridge grow: the other side's kernel buffers and flow control take over.
constexpr std::size_t kMaxInFlight = 1024 * 1024;
// Commands are small; a page that sends more than this in one text
// message is not talking this protocol.
constexpr std::size_t kMaxCommandBytes = 1024 * 1024;
// The close code for a port that went away, in the range left to
// applications.
constexpr std::uint16_t kPortLostCode = 4001;
// A close frame's reason must fit in its 125-byte payload with the code.
constexpr std::size_t kMaxReasonBytes = 123;

const char kNotObject[] = "Message must be a JSON object with a string 'cmd' field.";

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::string Serialize(const nlohmann::json& reply) {
  // Parser messages may quote half a multi-byte character; see ReplyWriter.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// All of a connection's work runs as handlers on one io_context, run by the
// connection's own thread: the WebSocket's read and write and the port's
// read and write are each at most one operation in flight, and no two
// handlers ever run at once, so nothing here needs a lock and Beast's rule
// of one reader and one writer holds by construction. Both directions move
// independently, each bounded by kMaxInFlight.
class SerialSession {
 public:
  SerialSession(ws_common::WebSocket& ws, net::io_context& io, std::string session)
      : ws_(ws), io_(io), session_(std::move(session)), port_(io), readBuffer_(kChunk) {}

  ~SerialSession() {
    // Only when a handler threw: the port must not stay open or claimed.
    try {
      ClosePort("connection failed");
    } catch (...) {
    }
  }

  SerialSession(const SerialSession&) = delete;
  SerialSession& operator=(const SerialSession&) = delete;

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
      if (kind == websocket::frame_type::close) ClosePort("page closed");
    });
    ReadPage();
    io_.run();
    ClosePort("connection lost");
  }

 private:
  struct Reply {
    std::string text;
    // Sent once this many of the page's bytes have gone to the device.
    std::uint64_t afterDeviceBytes = 0;
  };

  // ------------------------------------------------------------ page side
  std::size_t DeviceBacklog() const {
    return deviceQueued_.size() + deviceWriting_.size() - deviceOffset_;
  }

  std::size_t PageBacklog() const { return pageQueued_.size() + pageWriting_.size(); }

  void ReadPage() {
    if (pageReading_ || pageEnded_) return;
    // The device is slow: leave the page's bytes in the connection.
    if (DeviceBacklog() + kChunk > kMaxInFlight) return;
    pageReading_ = true;
    ws_.async_read_some(inBuffer_, kChunk, [this](error_code ec, std::size_t) { OnPageRead(ec); });
  }

  void OnPageRead(error_code ec) {
    pageReading_ = false;
    if (ec) {
      // The page's close (the port is closed already, see Run), a lost
      // connection, or a protocol fault the library has answered.
      pageEnded_ = true;
      ClosePort(ec == websocket::error::closed ? "page closed" : "connection lost");
      return;
    }
    const bool startsMessage = !midMessage_;
    midMessage_ = !ws_.is_message_done();
    const std::string_view bytes(static_cast<const char*>(inBuffer_.data().data()),
                                 inBuffer_.size());
    if (closeSent_ || closeCode_) {
      // Only the page's close is awaited now.
    } else if (ws_.got_text()) {
      command_.append(bytes);
      if (command_.size() > kMaxCommandBytes) {
        StartClose(websocket::close_code::too_big, "");
      } else if (!midMessage_) {
        RunCommand(command_);
        command_.clear();
      }
    } else if (portOpen_) {
      deviceQueued_.append(bytes);
      pageBytes_ += bytes.size();
      WriteDevice();
    } else if (startsMessage && !portClosed_) {
      QueueReply(
          ErrorResponse(nlohmann::json::object(), "NOT_OPEN", "No port is open: send open first"));
    }
    inBuffer_.consume(inBuffer_.size());
    ReadPage();
  }

  void QueueReply(const nlohmann::json& reply, std::uint64_t afterDeviceBytes = 0) {
    replies_.push_back(Reply{Serialize(reply), afterDeviceBytes});
    WritePage();
  }

  // Replies go first, in the order of their commands, each once the bytes
  // it waits for are out; port data fills the gaps.
  void WritePage() {
    if (pageWritingActive_ || closeSent_ || pageEnded_) return;
    if (!replies_.empty() && replies_.front().afterDeviceBytes <= deviceBytes_) {
      pageWriting_ = std::move(replies_.front().text);
      replies_.pop_front();
      ws_.text(true);
    } else if (!pageQueued_.empty()) {
      pageWriting_.clear();
      std::swap(pageWriting_, pageQueued_);
      ws_.binary(true);
    } else {
      if (closeCode_) StartClose(*closeCode_, closeReason_);
      return;
    }
    pageWritingActive_ = true;
    ws_.async_write(net::buffer(pageWriting_), [this](error_code ec, std::size_t) {
      pageWritingActive_ = false;
      pageWriting_.clear();
      if (ec) {
        pageEnded_ = true;
        ClosePort("connection lost");
        return;
      }
      WritePage();
      ReadPort();
    });
  }

  void StartClose(websocket::close_code code, const std::string& reason) {
    if (closeSent_) return;
    if (pageWritingActive_) {
      // Sent once the write under way is done (see WritePage).
      closeCode_ = code;
      closeReason_ = reason;
      return;
    }
    closeSent_ = true;
    websocket::close_reason frame(code);
    frame.reason = reason.substr(0, kMaxReasonBytes);
    ws_.async_close(frame, [this](error_code) { pageEnded_ = true; });
  }

  // ------------------------------------------------------------ commands
  void RunCommand(std::string_view text) {
    if (NestedDeeperThan(text, kMaxRequestDepth)) {
      QueueReply(ErrorResponse(
          nlohmann::json::object(), "BAD_JSON",
          "Request nested deeper than " + std::to_string(kMaxRequestDepth) + " levels"));
      return;
    }
    nlohmann::json request;
    try {
      request = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      QueueReply(ErrorResponse(nlohmann::json::object(), "BAD_JSON", e.what()));
      return;
    }
    const auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) {
      QueueReply(ErrorResponse(request, "INVALID_ARGS", kNotObject));
      return;
    }
    const std::string& name = cmd->get_ref<const std::string&>();
    if (name == "open") {
      Open(request);
    } else if (name != "credit" && name != "set_signals" && name != "get_signals" &&
               name != "drain") {
      QueueReply(ErrorResponse(request, "UNKNOWN_COMMAND", "Unrecognized cmd: " + name));
    } else if (!portOpen_) {
      QueueReply(ErrorResponse(request, "NOT_OPEN", "No port is open: send open first"));
    } else if (name == "credit") {
      Credit(request);
    } else if (name == "set_signals") {
      SetSignals(request);
    } else if (name == "get_signals") {
      GetSignals(request);
    } else {
      // "drain": answered once every byte the page sent before it is out.
      QueueReply(OkReply(request), pageBytes_);
    }
  }

  void Open(const nlohmann::json& request) {
    if (portOpen_ || portClosed_) {
      QueueReply(
          ErrorResponse(request, "INVALID_ARGS", "A port is already open on this connection"));
      return;
    }
    auto parsed = ParseOpen(request);
    if (auto* error = std::get_if<RequestError>(&parsed)) {
      QueueReply(ErrorReply(*error, request));
      return;
    }
    OpenRequest& open = std::get<OpenRequest>(parsed);
    auto opened = OpenListedPort(open);
    if (auto* error = std::get_if<RequestError>(&opened)) {
      QueueReply(ErrorReply(*error, request));
      return;
    }
    OpenedPort& port = std::get<OpenedPort>(opened);
    port_.assign(port.line.fd());
    port.line.Release();
    claim_ = std::move(port.claim);
    portOpen_ = true;
    com_ = open.com;
    readWindow_ = open.readWindow;
    logging::Log("INFO", "serial port opened (session=" + session_ + ", com=" + com_ + ", " +
                             serial_line::SettingsText(open.settings) + ")");
    QueueReply(OkReply(request));
    ReadPort();
  }

  void Credit(const nlohmann::json& request) {
    const auto bytes = ParseCredit(request);
    if (const auto* error = std::get_if<RequestError>(&bytes)) {
      QueueReply(ErrorReply(*error, request));
      return;
    }
    credited_ = SaturatingAdd(credited_, std::get<std::uint64_t>(bytes));
    ReadPort();
  }

  void SetSignals(const nlohmann::json& request) {
    const auto change = ParseSetSignals(request);
    if (const auto* error = std::get_if<RequestError>(&change)) {
      QueueReply(ErrorReply(*error, request));
      return;
    }
    serial_line::DescriptorDevice device(port_.native_handle());
    if (const int error =
            serial_line::ChangeSignals(device, std::get<serial_line::SignalChange>(change))) {
      QueueReply(ErrorResponse(request, "SIGNALS_FAILED", SystemText(error)));
      return;
    }
    QueueReply(OkReply(request));
  }

  void GetSignals(const nlohmann::json& request) {
    serial_line::DescriptorDevice device(port_.native_handle());
    serial_line::InputSignals signals;
    if (const int error = serial_line::ReadSignals(device, signals)) {
      QueueReply(ErrorResponse(request, "SIGNALS_FAILED", SystemText(error)));
      return;
    }
    QueueReply(SignalsReply(signals, request));
  }

  // ------------------------------------------------------------ port side
  void WriteDevice() {
    if (deviceWritingActive_ || !portOpen_) return;
    if (deviceOffset_ == deviceWriting_.size()) {
      if (deviceQueued_.empty()) return;
      deviceWriting_.clear();
      deviceOffset_ = 0;
      std::swap(deviceWriting_, deviceQueued_);
    }
    deviceWritingActive_ = true;
    port_.async_write_some(
        net::buffer(deviceWriting_.data() + deviceOffset_, deviceWriting_.size() - deviceOffset_),
        [this](error_code ec, std::size_t written) {
          deviceWritingActive_ = false;
          if (!portOpen_) return;
          if (ec) {
            LosePort(ec);
            return;
          }
          deviceOffset_ += written;
          deviceBytes_ += written;
          WriteDevice();
          WritePage();  // a drain may be due
          ReadPage();
        });
  }

  void ReadPort() {
    if (portReading_ || !portOpen_ || PageBacklog() >= kMaxInFlight) return;
    std::size_t want = std::min(kChunk, kMaxInFlight - PageBacklog());
    if (readWindow_) {
      const std::uint64_t granted = SaturatingAdd(*readWindow_, credited_);
      // Out of credit: the device's flow control and the kernel's buffer
      // hold what comes next.
      if (portBytes_ >= granted) return;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, granted - portBytes_));
    }
    portReading_ = true;
    port_.async_read_some(net::buffer(readBuffer_.data(), want),
                          [this](error_code ec, std::size_t read) {
                            portReading_ = false;
                            if (!portOpen_) return;
                            if (ec) {
                              LosePort(ec);
                              return;
                            }
                            portBytes_ += read;
                            pageQueued_.append(readBuffer_.data(), read);
                            WritePage();
                            ReadPort();
                          });
  }

  // Unplugged or hung up (EIO, ENXIO, end of file) or any other failure of
  // the line: what the device sent before still goes to the page, then the
  // close says why.
  void LosePort(error_code ec) {
    const std::string why = "port lost: " + ec.message();
    ClosePort(why);
    closeCode_ = static_cast<websocket::close_code>(kPortLostCode);
    closeReason_ = why;
    WritePage();
    // The page's bytes no longer wait for the device; read on to its close.
    ReadPage();
  }

  void ClosePort(const std::string& why) {
    if (!portOpen_) return;
    portOpen_ = false;
    portClosed_ = true;
    // Pending port operations end as aborted and find the port closed.
    serial_line::EndExclusiveUse(port_.native_handle());
    error_code ignored;
    port_.close(ignored);
    claim_.reset();
    // Nothing more goes to the device; a write under way was cancelled by
    // the close, so its bytes are no longer in use either.
    deviceQueued_.clear();
    deviceWriting_.clear();
    deviceOffset_ = 0;
    logging::Log("INFO", "serial port closed (session=" + session_ + ", com=" + com_ + ", " +
                             std::to_string(deviceBytes_) + " bytes to the device, " +
                             std::to_string(portBytes_) + " bytes from the device, " + why + ")");
  }

  ws_common::WebSocket& ws_;
  net::io_context& io_;
  const std::string session_;

  // The page's side.
  boost::beast::flat_buffer inBuffer_;
  bool pageReading_ = false;
  bool pageEnded_ = false;  // no more reads or writes on the WebSocket
  bool midMessage_ = false;
  std::string command_;  // a text message, gathered across reads
  std::deque<Reply> replies_;
  std::string pageQueued_;   // port data not yet handed to a write
  std::string pageWriting_;  // the message being written
  bool pageWritingActive_ = false;
  bool closeSent_ = false;
  std::optional<websocket::close_code> closeCode_;  // a close to send when writes allow
  std::string closeReason_;

  // The port's side.
  net::posix::stream_descriptor port_;
  std::optional<PortClaim> claim_;
  std::string com_;
  bool portOpen_ = false;
  bool portClosed_ = false;
  std::optional<std::uint64_t> readWindow_;
  std::uint64_t credited_ = 0;
  std::vector<char> readBuffer_;
  bool portReading_ = false;
  std::string deviceQueued_;   // page bytes not yet handed to a write
  std::string deviceWriting_;  // the bytes being written, from deviceOffset_
  std::size_t deviceOffset_ = 0;
  bool deviceWritingActive_ = false;

  std::uint64_t pageBytes_ = 0;    // received from the page for the device
  std::uint64_t deviceBytes_ = 0;  // written to the device
  std::uint64_t portBytes_ = 0;    // read from the device
};

}  // namespace

void ServeSerialSession(ws_common::WebSocket& ws, net::io_context& io, const std::string& session) {
  SerialSession(ws, io, session).Run();
}

}  // namespace portable
