#include "serial/relay_core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "control/dispatch.h"
#include "control/json_teardown.h"
#include "control/request.h"

// Broken invariants end the process in every build type: a relay that
// carried on would lose or repeat a user's bytes without a trace.
#define RELAY_CHECK(condition)                                                           \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "relay invariant broken: %s (%s:%d)\n", #condition, __FILE__, \
                   __LINE__);                                                            \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

namespace serial {

namespace {

// A reply's bookkeeping beyond its text, so that a flood of tiny replies
// counts for what it really holds.
constexpr std::size_t kReplyOverhead = 64;
// A close frame's reason must fit in its 125-byte payload with the code.
constexpr std::size_t kMaxReasonBytes = 123;

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::string Written(nlohmann::json reply) {
  std::string text;
  portable::WriteReply(reply, text);
  return text;
}

// The request's "cmd" and "id" alone, kept for a reply given later.
std::string EnvelopeOf(const nlohmann::json& request) {
  return Written(portable::WithRequestEnvelope(nlohmann::json::object(), request));
}

std::string LineEventText(std::string_view error) {
  std::string text = R"({"event":"line_error","error":")";
  text += error;
  text += "\"}";
  return text;
}

}  // namespace

std::size_t PendingReply::Cost() const { return text.size() + kReplyOverhead; }

// Each serial command: its name, whether it needs an open port (NOT_OPEN
// otherwise), and the member that runs it.
struct RelayCore::Command {
  std::string_view name;
  bool needsOpenPort;
  void (RelayCore::*run)(const nlohmann::json& request);
};

const RelayCore::Command RelayCore::kCommands[] = {
    {"open", false, &RelayCore::Open},
    {"credit", true, &RelayCore::Credit},
    {"set_signals", true, &RelayCore::SetSignals},
    {"get_signals", true, &RelayCore::GetSignals},
    {"drain", true, &RelayCore::Drain},
    {"discard", true, &RelayCore::Discard},
};

void RelayCore::Start() { Pump(); }

// ------------------------------------------------------------ page events

void RelayCore::PageRead(std::string_view bytes, bool text, bool done) {
  RELAY_CHECK(pageRead_ == Io::kBusy);
  pageRead_ = Io::kIdle;
  const bool starts = message_ == Message::kNone;
  if (starts) message_ = text ? Message::kText : Message::kBinary;
  if (pageState_ != PageState::kOpen) {
    // Only the page's close is awaited now.
  } else if (message_ == Message::kText) {
    if (command_.size() + bytes.size() > kMaxCommandBytes) {
      // Not gathered any further: nothing the page sends after it is read.
      std::string().swap(command_);
      DropPageStream();
      OweClose(kTooBigCode, "");
    } else {
      command_.append(bytes);
      if (done) {
        RunCommand(command_);
        command_.clear();
        if (command_.capacity() > kCommandChunk) std::string().swap(command_);
      }
    }
  } else if (portState_ == PortState::kOpen) {
    toDevice_.queued.append(bytes);
    toDevice_.received += bytes.size();
  } else if (starts && portState_ == PortState::kNone) {
    Reply(portable::ErrorResponse(nlohmann::json::object(), "NOT_OPEN",
                                  "No port is open: send open first"));
  }
  // Bytes for a port that went are dropped: the page learns of it by the
  // close that follows.
  if (done) message_ = Message::kNone;
  Pump();
}

void RelayCore::PageClosing() {
  if (portState_ == PortState::kOpen) ReleasePort(PortState::kReleased, "page closed");
}

void RelayCore::PageReadFailed(bool closed) {
  RELAY_CHECK(pageRead_ == Io::kBusy);
  pageRead_ = Io::kIdle;
  PageEnded(closed);
}

void RelayCore::PageEnded(bool closed) {
  if (pageState_ == PageState::kGone) return;
  pageState_ = PageState::kGone;
  if (portState_ == PortState::kOpen) {
    ReleasePort(PortState::kReleased, closed ? "page closed" : "connection lost");
  }
  DropPageStream();
  CheckInvariants();
}

void RelayCore::PageGone() {
  RELAY_CHECK(pageRead_ == Io::kIdle);
  PageEnded(false);
}

void RelayCore::PageWritten(bool ok) {
  RELAY_CHECK(toPage_.write == Io::kBusy);
  toPage_.write = Io::kIdle;
  toPage_.writing.clear();
  if (toPage_.writing.capacity() > kChunk) std::string().swap(toPage_.writing);
  if (!ok) {
    PageEnded(false);
    return;
  }
  Pump();
}

// ------------------------------------------------------------ device events

void RelayCore::DeviceRead(std::string_view data, const std::vector<LineEventAt>& events) {
  RELAY_CHECK(toPage_.deviceRead == Io::kBusy);
  toPage_.deviceRead = Io::kIdle;
  toPage_.read += data.size();
  // Bytes read are never dropped while the page can still have them, even
  // when the port went in the same turn.
  if (pageState_ == PageState::kGone || portState_ == PortState::kReleased) return;
  toPage_.counted += data.size();
  std::size_t at = 0;
  auto appendData = [this](std::string_view bytes) {
    if (bytes.empty()) return;
    if (toPage_.stream.empty() || toPage_.stream.back().text) toPage_.stream.push_back({});
    toPage_.stream.back().bytes.append(bytes);
    toPage_.dataHeld += bytes.size();
  };
  for (const LineEventAt& event : events) {
    RELAY_CHECK(event.offset >= at && event.offset <= data.size());
    appendData(data.substr(at, event.offset - at));
    at = event.offset;
    toPage_.stream.push_back({true, LineEventText(event.error)});
    toPage_.dataHeld += toPage_.stream.back().bytes.size();
  }
  appendData(data.substr(at));
  Pump();
}

void RelayCore::DeviceWrote(std::size_t bytes) {
  RELAY_CHECK(toDevice_.write != DeviceWrite::kIdle || portState_ != PortState::kOpen);
  if (toDevice_.write == DeviceWrite::kIdle) return;  // released meanwhile
  RELAY_CHECK(bytes <= toDevice_.inFlight);
  const bool drop = toDevice_.write == DeviceWrite::kBusyThenDrop;
  toDevice_.write = DeviceWrite::kIdle;
  toDevice_.inFlight = 0;
  toDevice_.offset += bytes;
  toDevice_.written += bytes;
  if (drop) {
    toDevice_.writing.clear();
    toDevice_.offset = 0;
  }
  toDevice_.settled = toDevice_.received - toDevice_.Held();
  SettleWaiting();
  Pump();
}

void RelayCore::DeviceLost(const std::string& why) {
  if (portState_ != PortState::kOpen) return;
  ReleasePort(PortState::kLost, "port lost: " + why);
  if (pageState_ == PageState::kOpen) OweClose(kPortLostCode, "port lost: " + why);
  Pump();
}

bool RelayCore::PageUnwatched() const {
  return pageState_ != PageState::kGone && pageRead_ == Io::kIdle;
}

bool RelayCore::DeviceUnwatched() const {
  return portState_ == PortState::kOpen && toPage_.deviceRead == Io::kIdle;
}

// ------------------------------------------------------------ commands

void RelayCore::RunCommand(std::string_view text) {
  nlohmann::json request;
  nlohmann::json error;
  const portable::EmptiedOnExit emptied(request);
  if (!portable::ReadRequest(text, request, error)) {
    Reply(std::move(error));
    return;
  }
  const std::string& name = portable::CommandName(request);
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    if (command.needsOpenPort && portState_ != PortState::kOpen) {
      Reply(portable::ErrorResponse(request, "NOT_OPEN", "No port is open: send open first"));
    } else {
      (this->*command.run)(request);
    }
    return;
  }
  Reply(portable::UnknownCommand(request));
}

void RelayCore::Open(const nlohmann::json& request) {
  if (portState_ != PortState::kNone) {
    Reply(portable::ErrorResponse(request, "INVALID_ARGS",
                                  "A port is already open on this connection"));
    return;
  }
  auto parsed = ParseOpen(request);
  if (const auto* error = std::get_if<RequestError>(&parsed)) {
    Reply(ErrorReply(*error, request));
    return;
  }
  const OpenRequest& open = std::get<OpenRequest>(parsed);
  if (const auto error = actions_.OpenPort(open)) {
    Reply(ErrorReply(*error, request));
    return;
  }
  portState_ = PortState::kOpen;
  com_ = open.com;
  toPage_.window = open.readWindow;
  Reply(OkReply(request));
}

void RelayCore::Credit(const nlohmann::json& request) {
  const auto bytes = ParseCredit(request);
  if (const auto* error = std::get_if<RequestError>(&bytes)) {
    Reply(ErrorReply(*error, request));
    return;
  }
  toPage_.credited = SaturatingAdd(toPage_.credited, std::get<std::uint64_t>(bytes));
}

void RelayCore::SetSignals(const nlohmann::json& request) {
  const auto change = ParseSetSignals(request);
  if (const auto* error = std::get_if<RequestError>(&change)) {
    Reply(ErrorReply(*error, request));
    return;
  }
  // Applied once every byte the page sent before it is at the device, as a
  // drain would be answered: a break must not overtake the data before it.
  QueueWaiting(PendingReply::Kind::kSignals, request, std::get<serial_line::SignalChange>(change));
}

void RelayCore::GetSignals(const nlohmann::json& request) {
  serial_line::InputSignals signals;
  if (const int error = actions_.ReadSignals(signals)) {
    Reply(portable::ErrorResponse(request, "SIGNALS_FAILED", SystemText(error)));
    return;
  }
  Reply(SignalsReply(signals, request));
}

void RelayCore::Drain(const nlohmann::json& request) {
  QueueWaiting(PendingReply::Kind::kDrain, request);
}

void RelayCore::Discard(const nlohmann::json& request) {
  const auto parsed = ParseDiscard(request);
  if (const auto* error = std::get_if<RequestError>(&parsed)) {
    Reply(ErrorReply(*error, request));
    return;
  }
  const DiscardRequest discard = std::get<DiscardRequest>(parsed);
  if (discard.toDevice) {
    toDevice_.queued.clear();
    if (toDevice_.write == DeviceWrite::kIdle) {
      toDevice_.writing.clear();
      toDevice_.offset = 0;
      toDevice_.settled = toDevice_.received;
    } else {
      // The write under way cannot be called back; what it does not take
      // is dropped when it ends.
      toDevice_.write = DeviceWrite::kBusyThenDrop;
    }
    // Requests waiting for bytes that will now never reach the device: a
    // drain is refused, a signal change goes once the write under way ends.
    const std::uint64_t last = toDevice_.settled + toDevice_.inFlight;
    for (PendingReply& waiting : toPage_.replies) {
      if (waiting.kind == PendingReply::Kind::kReady || waiting.afterPosition <= last) continue;
      if (waiting.kind == PendingReply::Kind::kDrain) {
        AnswerWaiting(waiting, "DISCARDED", "Bytes the drain waited for were discarded");
      } else {
        waiting.afterPosition = last;
      }
    }
  }
  if (discard.fromDevice) {
    DropPageStream();
  }
  actions_.FlushPort(discard.toDevice, discard.fromDevice);
  SettleWaiting();
  Reply(OkReply(request));
}

// ------------------------------------------------------------ replies

void RelayCore::Reply(nlohmann::json reply) {
  PendingReply ready;
  ready.text = Written(std::move(reply));
  toPage_.replyBytes += ready.Cost();
  toPage_.replies.push_back(std::move(ready));
}

void RelayCore::QueueWaiting(PendingReply::Kind kind, const nlohmann::json& request,
                             const serial_line::SignalChange& change) {
  PendingReply waiting;
  waiting.kind = kind;
  waiting.afterPosition = toDevice_.received;
  waiting.text = EnvelopeOf(request);
  waiting.change = change;
  toPage_.replyBytes += waiting.Cost();
  toPage_.replies.push_back(std::move(waiting));
  SettleWaiting();
}

// Answers, in request order, what waited for bytes now settled.
void RelayCore::SettleWaiting() {
  for (PendingReply& waiting : toPage_.replies) {
    if (waiting.kind == PendingReply::Kind::kReady) continue;
    if (waiting.afterPosition > toDevice_.settled) break;
    if (waiting.kind == PendingReply::Kind::kDrain) {
      AnswerWaiting(waiting, nullptr, "");
    } else if (const int error = actions_.ChangeSignals(waiting.change)) {
      AnswerWaiting(waiting, "SIGNALS_FAILED", SystemText(error));
    } else {
      AnswerWaiting(waiting, nullptr, "");
    }
  }
}

// Turns a waiting reply into its answer: ok without a code, else an error.
void RelayCore::AnswerWaiting(PendingReply& waiting, const char* code, const std::string& message) {
  RELAY_CHECK(waiting.kind != PendingReply::Kind::kReady);
  nlohmann::json envelope = nlohmann::json::parse(waiting.text);
  const portable::EmptiedOnExit emptied(envelope);
  toPage_.replyBytes -= waiting.Cost();
  waiting.text = Written(code == nullptr ? OkReply(envelope)
                                         : portable::ErrorResponse(envelope, code, message));
  waiting.kind = PendingReply::Kind::kReady;
  toPage_.replyBytes += waiting.Cost();
}

// ------------------------------------------------------------ endings

void RelayCore::ReleasePort(PortState next, const std::string& why) {
  RELAY_CHECK(portState_ == PortState::kOpen);
  portState_ = next;
  // Nothing more goes to the device: the bytes still held are dropped, and
  // what the record counts is what the device really took.
  toDevice_.queued.clear();
  toDevice_.writing.clear();
  toDevice_.offset = 0;
  toDevice_.write = DeviceWrite::kIdle;
  toDevice_.inFlight = 0;
  toDevice_.settled = toDevice_.received;
  // The release cancels the port's operations; a read under way still ends
  // with DeviceRead, bringing any bytes it had, before the page's close.
  actions_.ReleasePort(PortClosedRecord{com_, toDevice_.written, toPage_.read, why});
  // Every request accepted gets its one answer before the connection ends.
  for (PendingReply& waiting : toPage_.replies) {
    if (waiting.kind != PendingReply::Kind::kReady) AnswerWaiting(waiting, "NOT_OPEN", why);
  }
}

void RelayCore::OweClose(std::uint16_t code, const std::string& reason) {
  if (pageState_ != PageState::kOpen) return;
  pageState_ = PageState::kCloseOwed;
  closeCode_ = code;
  closeReason_ = reason.substr(0, kMaxReasonBytes);
}

void RelayCore::DropPageStream() {
  std::size_t data = 0;
  for (const PageItem& item : toPage_.stream) {
    if (!item.text) data += item.bytes.size();
  }
  // Dropped port bytes never reach the page, so they use none of its window.
  toPage_.counted -= std::min<std::uint64_t>(toPage_.counted, data);
  toPage_.stream.clear();
  toPage_.dataHeld = 0;
  if (pageState_ == PageState::kGone || closeCode_ == kTooBigCode) {
    toPage_.replies.clear();
    toPage_.replyBytes = 0;
  }
}

// ------------------------------------------------------------ the pump

// Starts whatever each side can do now.
void RelayCore::Pump() {
  PumpDeviceWrite();
  PumpPageWrite();
  PumpDeviceRead();
  PumpPageRead();
  CheckInvariants();
}

void RelayCore::PumpPageRead() {
  if (pageState_ == PageState::kGone || pageRead_ == Io::kBusy) return;
  // The device is slow, or the page does not read its replies: leave the
  // page's bytes in the connection. A page's close then shows only as its
  // connection going, which the shell watches for.
  if (toDevice_.Held() + kChunk > kMaxHeld) return;
  if (toPage_.replyBytes >= kMaxHeld) return;
  pageRead_ = Io::kBusy;
  actions_.ReadPage(portState_ == PortState::kOpen ? kChunk : kCommandChunk);
}

void RelayCore::PumpPageWrite() {
  if (toPage_.write == Io::kBusy) return;
  if (pageState_ != PageState::kOpen && pageState_ != PageState::kCloseOwed) return;
  bool text = true;
  if (!toPage_.replies.empty() && toPage_.replies.front().kind == PendingReply::Kind::kReady) {
    PendingReply& reply = toPage_.replies.front();
    toPage_.replyBytes -= reply.Cost();
    toPage_.writing = std::move(reply.text);
    toPage_.replies.pop_front();
  } else if (!toPage_.stream.empty()) {
    PageItem& item = toPage_.stream.front();
    text = item.text;
    toPage_.dataHeld -= item.bytes.size();
    toPage_.writing = std::move(item.bytes);
    toPage_.stream.pop_front();
  } else {
    if (pageState_ == PageState::kCloseOwed && toPage_.replies.empty() &&
        toPage_.deviceRead == Io::kIdle) {
      pageState_ = PageState::kCloseSent;
      actions_.ClosePage(closeCode_, closeReason_);
    }
    return;
  }
  toPage_.write = Io::kBusy;
  actions_.WritePage(text, toPage_.writing);
}

void RelayCore::PumpDeviceRead() {
  if (portState_ != PortState::kOpen || pageState_ != PageState::kOpen) return;
  if (toPage_.deviceRead == Io::kBusy || toPage_.Held() >= kMaxHeld) return;
  std::size_t want = std::min(kChunk, kMaxHeld - toPage_.Held());
  if (toPage_.window) {
    const std::uint64_t granted = SaturatingAdd(*toPage_.window, toPage_.credited);
    // Out of credit: the device's flow control and the kernel's buffer hold
    // what comes next.
    if (toPage_.counted >= granted) return;
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, granted - toPage_.counted));
  }
  toPage_.deviceRead = Io::kBusy;
  actions_.ReadDevice(want);
}

void RelayCore::PumpDeviceWrite() {
  if (portState_ != PortState::kOpen || toDevice_.write != DeviceWrite::kIdle) return;
  if (toDevice_.offset == toDevice_.writing.size()) {
    if (toDevice_.queued.empty()) return;
    toDevice_.writing.clear();
    toDevice_.offset = 0;
    std::swap(toDevice_.writing, toDevice_.queued);
  }
  toDevice_.write = DeviceWrite::kBusy;
  toDevice_.inFlight = toDevice_.writing.size() - toDevice_.offset;
  actions_.WriteDevice(
      std::string_view(toDevice_.writing).substr(toDevice_.offset, toDevice_.inFlight));
}

void RelayCore::CheckInvariants() const {
  // Every byte the page sent for the device is held, or settled: written
  // or dropped.
  if (toDevice_.write != DeviceWrite::kBusyThenDrop) {
    RELAY_CHECK(toDevice_.settled + toDevice_.Held() == toDevice_.received);
  }
  RELAY_CHECK(toDevice_.written <= toDevice_.settled);
  RELAY_CHECK((toDevice_.write == DeviceWrite::kIdle) == (toDevice_.inFlight == 0));
  // Nothing touches a port that is not held.
  if (portState_ != PortState::kOpen) {
    RELAY_CHECK(toDevice_.Held() == 0 && toDevice_.write == DeviceWrite::kIdle);
  }
  if (portState_ == PortState::kNone) RELAY_CHECK(toPage_.deviceRead == Io::kIdle);
  // The page never gets more port data than it was granted; on a line with
  // error marks, a 0xFF held back from one read can turn out to be data in
  // the next, one byte beyond what that read asked for.
  if (toPage_.window) {
    RELAY_CHECK(toPage_.counted <= SaturatingAdd(*toPage_.window, toPage_.credited) + 1);
  }
  // Each direction stays within its bound, give or take one read or reply.
  RELAY_CHECK(toDevice_.Held() <= kMaxHeld);
  RELAY_CHECK(toPage_.dataHeld <= kMaxHeld + kChunk * 2);
  RELAY_CHECK(command_.size() <= kMaxCommandBytes);
}

}  // namespace serial
