#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ports/serial_line.h"
#include "serial/commands.h"

// The serial channel's decisions, without any I/O: events come in (a page's
// message piece, bytes the device read or took, a side that went away) and
// the core answers with actions on RelayActions (start a read or a write,
// send a close, open or release the port). The Asio shell (session.cpp) runs
// those actions and feeds their outcomes back; tests feed events by hand.
//
// Each direction is one record: `toDevice` holds the page's bytes on their
// way to the device, `toPage` the device's bytes and the replies on their
// way to the page. Each side has one state. At most one read and one write
// per side is in flight at a time, and every byte or request the core
// accepts leaves it once: handed over, answered, or dropped and counted.
namespace serial {

// One read from either side takes at most this much.
inline constexpr std::size_t kChunk = 64 * 1024;
// What the bridge holds per direction before it stops reading the side the
// bytes come from: the other side's kernel buffers and flow control take
// over. Replies count against the page's direction.
inline constexpr std::size_t kMaxHeld = 1024 * 1024;
// Commands are small; a text message larger than this is not this
// protocol and closes the connection (1009).
inline constexpr std::size_t kMaxCommandBytes = 1024 * 1024;
// Before a port is open a page sends only commands.
inline constexpr std::size_t kCommandChunk = 4 * 1024;
// The close code for a port that went away, in the range left to
// applications.
inline constexpr std::uint16_t kPortLostCode = 4001;
inline constexpr std::uint16_t kTooBigCode = 1009;

// A line error at its place in the device's bytes: `offset` data bytes of
// the same read come before it. `error` is its wire name ("parity", ...).
struct LineEventAt {
  std::size_t offset = 0;
  std::string_view error;
};

// A port the core may hold: what it was opened with.
struct OpenedPortFacts {
  std::string com;
  std::string settingsText;
};

// The record written when a port is released.
struct PortClosedRecord {
  std::string com;
  std::uint64_t bytesToDevice = 0;
  std::uint64_t bytesFromDevice = 0;
  std::string why;
};

// The actions the core asks for. Reads and writes are started here and
// finish with the matching event; the buffers given stay untouched until
// then. The rest are done at once and answer in place.
class RelayActions {
 public:
  virtual ~RelayActions() = default;
  virtual void ReadPage(std::size_t maxBytes) = 0;
  virtual void WritePage(bool text, std::string_view payload) = 0;
  virtual void ClosePage(std::uint16_t code, std::string_view reason) = 0;
  virtual void ReadDevice(std::size_t maxBytes) = 0;
  virtual void WriteDevice(std::string_view bytes) = 0;
  // Claims and opens the port; the error reply's code and message when it
  // cannot.
  virtual std::optional<RequestError> OpenPort(const OpenRequest& request) = 0;
  // 0 or an errno value.
  virtual int ChangeSignals(const serial_line::SignalChange& change) = 0;
  virtual int ReadSignals(serial_line::InputSignals& signals) = 0;
  // Empties the kernel's queues of the port: output, input or both.
  virtual int FlushPort(bool output, bool input) = 0;
  // Closes the port and releases its claim; nothing touches it after this.
  virtual void ReleasePort(const PortClosedRecord& record) = 0;
};

// Whether an operation of one kind is under way.
enum class Io { kIdle, kBusy };

// The page's side. kOpen: requests and bytes flow. kCloseOwed: a close is
// sent once the page has what it is owed. kCloseSent: only the page's close
// is awaited. kGone: the WebSocket can do nothing more.
enum class PageState { kOpen, kCloseOwed, kCloseSent, kGone };

// The device write: kBusyThenDrop when a discard came while it was under
// way, so what it does not take is dropped when it ends.
enum class DeviceWrite { kIdle, kBusy, kBusyThenDrop };

// The port's side. kNone: not opened yet. kOpen: held. kReleased: closed
// by the page's going (nothing more is opened on this connection).
// kLost: the device went; the 4001 is owed once the page has the rest.
enum class PortState { kNone, kOpen, kReleased, kLost };

// A text message being gathered, or a binary one being relayed.
enum class Message { kNone, kText, kBinary };

// A reply in request order. kReady is written; kDrain and kSignals wait
// until every byte received before them is settled at the device.
struct PendingReply {
  enum class Kind { kReady, kDrain, kSignals };
  Kind kind = Kind::kReady;
  std::uint64_t afterPosition = 0;   // the page's byte position it waits for
  std::string text;                  // kReady: the reply; else the request's envelope
  serial_line::SignalChange change;  // kSignals
  std::size_t Cost() const;
};

// An item of the device's stream to the page, in order.
struct PageItem {
  bool text = false;  // a line event, not port data
  std::string bytes;
};

struct ToDevice {
  std::string queued;   // from the page, not yet handed to a write
  std::string writing;  // being written, from `offset`
  std::size_t offset = 0;
  DeviceWrite write = DeviceWrite::kIdle;
  std::size_t inFlight = 0;    // bytes of the write under way
  std::uint64_t received = 0;  // page bytes accepted: the position
  std::uint64_t settled = 0;   // position up to which bytes are written or dropped
  std::uint64_t written = 0;   // bytes the device took
  std::size_t Held() const { return queued.size() + writing.size() - offset; }
};

struct ToPage {
  std::deque<PageItem> stream;  // port data and line events
  std::size_t dataHeld = 0;
  std::deque<PendingReply> replies;
  std::size_t replyBytes = 0;
  std::string writing;
  Io write = Io::kIdle;
  Io deviceRead = Io::kIdle;
  std::optional<std::uint64_t> window;  // readWindow
  std::uint64_t credited = 0;
  std::uint64_t counted = 0;  // data bytes that count against the window
  std::uint64_t read = 0;     // data bytes read from the device
  std::size_t Held() const { return dataHeld + replyBytes; }
};

class RelayCore {
 public:
  explicit RelayCore(RelayActions& actions) : actions_(actions) {}

  // Starts the first read of the page.
  void Start();

  // A piece of a page's message as read: `done` when it ends the message.
  void PageRead(std::string_view bytes, bool text, bool done);
  // The page read failed: the WebSocket ended (closed: after the page's
  // close) or the connection failed.
  void PageReadFailed(bool closed);
  // The page's close frame arrived: the port goes before it is answered.
  void PageClosing();
  // The WebSocket can do nothing more (closed: after a close handshake).
  void PageEnded(bool closed);
  // The page's connection was seen gone while no read was under way.
  void PageGone();
  void PageWritten(bool ok);

  // A device read ended: the bytes the device sent (none when it failed or
  // was cancelled), with the line errors among them.
  void DeviceRead(std::string_view data, const std::vector<LineEventAt>& events = {});
  void DeviceWrote(std::size_t bytes);
  // A read or write failed, or the device was seen hung up: `why` follows
  // "port lost: ".
  void DeviceLost(const std::string& why);

  PageState page() const { return pageState_; }
  PortState port() const { return portState_; }
  // A side not being read now, whose going must be watched for.
  bool PageUnwatched() const;
  bool DeviceUnwatched() const;
  const ToDevice& toDevice() const { return toDevice_; }
  const ToPage& toPage() const { return toPage_; }

 private:
  struct Command;
  static const Command kCommands[];

  void RunCommand(std::string_view text);
  void Open(const nlohmann::json& request);
  void Credit(const nlohmann::json& request);
  void SetSignals(const nlohmann::json& request);
  void GetSignals(const nlohmann::json& request);
  void Drain(const nlohmann::json& request);
  void Discard(const nlohmann::json& request);
  void Reply(nlohmann::json reply);

  void QueueWaiting(PendingReply::Kind kind, const nlohmann::json& request,
                    const serial_line::SignalChange& change = {});
  void SettleWaiting();
  void AnswerWaiting(PendingReply& waiting, const char* code, const std::string& message);
  void ReleasePort(PortState next, const std::string& why);
  void OweClose(std::uint16_t code, const std::string& reason);
  void DropPageStream();

  void Pump();
  void PumpPageRead();
  void PumpPageWrite();
  void PumpDeviceRead();
  void PumpDeviceWrite();
  void CheckInvariants() const;

  RelayActions& actions_;

  PageState pageState_ = PageState::kOpen;
  Io pageRead_ = Io::kIdle;
  Message message_ = Message::kNone;
  std::string command_;          // a text message, gathered across reads
  std::uint16_t closeCode_ = 0;  // what the owed close says
  std::string closeReason_;

  PortState portState_ = PortState::kNone;
  std::string com_;

  ToDevice toDevice_;
  ToPage toPage_;
};

}  // namespace serial
