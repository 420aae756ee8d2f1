/*
 * Speaks just enough of the WebSocket protocol to put load on a control connection. Open sends the
 * upgrade and leaves any bytes that follow the reply's head in the buffer, where Read finds them.
 * Read takes whole frames from that buffer, and Fill tops it up from the socket. The unread bytes
 * are those from begin_ up to end_, a range that Open, Fill and Read all keep up to date.
 */
#include "bench/load/control_client.h"
#include "version/version.h"

#include <cstdint>
#include <cstring>

namespace load {
namespace {

// Any key will do; a fixed one keeps the tool's own cost flat.
constexpr unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

std::string Frame(unsigned char opcode, std::string_view payload) {
  std::string frame;
  // 14 is the largest header: 2 bytes, 8 of extended length and 4 of mask.
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    // In this byte 0x80 says that the payload is masked, and the low seven bits hold the length.
    // 126 and 127 announce a longer length field, high byte first: 200 bytes are sent as 126,
    // 0x00, 0xC8.
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(
          static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF));
    }
  }
  frame.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t k = 0; k < payload.size(); ++k) {
    frame.push_back(static_cast<char>(static_cast<unsigned char>(payload[k]) ^ kMask[k % 4]));
  }
  return frame;
}

// Follows the request line that Open builds; the empty line at the end completes the request. The
// key can be fixed because Open does not check the accept value in the reply.
const char kUpgradeHead[] =
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Origin: http://localhost:3000\r\n"
    "\r\n";

}  // namespace

std::string ClientTextFrame(std::string_view payload) { return Frame(0x1, payload); }

std::string VersionRequest(unsigned long id) {
  return R"({"cmd":"get_version","id":)" + std::to_string(id) + "}";
}

std::string VersionReply(unsigned long id) {
  return R"({"audio":false,"cmd":"get_version","id":)" + std::to_string(id) +
         R"(,"status":"ok","version":")" + version::kVersion + "\"}";
}

bool ControlClient::Open(unsigned short port, std::string_view session, bool tls) {
  socket_ = RawSocket::Connect(port);
  begin_ = end_ = 0;
  if (!socket_.valid() || (tls && !socket_.StartTls())) return false;
  std::string request = "GET /control.ws?session=";
  request.append(session);
  request += " HTTP/1.1\r\n";
  request += kUpgradeHead;
  if (!socket_.SendAll(request)) return false;
  for (;;) {
    // Searched from the start after every read, so an end mark split between two reads is still
    // found.
    const std::string_view seen(buffer_.data(), end_);
    const std::size_t headEnd = seen.find("\r\n\r\n");
    if (headEnd != std::string_view::npos) {
      begin_ = headEnd + 4;
      return seen.substr(0, 13) == "HTTP/1.1 101 ";
    }
    // A head that fills the whole buffer without ending counts as a failure.
    if (end_ == buffer_.size()) return false;
    const long got = socket_.ReadSome(buffer_.data() + end_, buffer_.size() - end_);
    if (got <= 0) return false;
    end_ += static_cast<std::size_t>(got);
  }
}

bool ControlClient::Fill(std::size_t needed) {
  if (end_ - begin_ >= needed) return true;
  // Resizing may move the buffer, so pointers from Unread() do not survive a call to Fill; Read
  // asks for a new one each time.
  if (needed > buffer_.size()) buffer_.resize(needed);
  // For example, with 8192 bytes of buffer, begin_ 8000, end_ 8100 and 500 needed, the 100 unread
  // bytes move to the front and leave room for the rest.
  if (begin_ + needed > buffer_.size()) {
    // Keep the unread tail at the front so a whole frame fits.
    std::memmove(buffer_.data(), Unread(), end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < needed) {
    // Asks for as much as fits, not just what is missing, so later frames may be buffered too.
    const long got = socket_.ReadSome(buffer_.data() + end_, buffer_.size() - end_);
    if (got <= 0) return false;
    end_ += static_cast<std::size_t>(got);
  }
  return true;
}

ControlClient::Got ControlClient::Read(std::string& payload) {
  payload.clear();
  for (;;) {
    if (!Fill(2)) return Got::kFailed;
    const auto first = static_cast<unsigned char>(Unread()[0]);
    std::size_t length = static_cast<unsigned char>(Unread()[1]) & 0x7F;
    std::size_t header = 2;
    if (length == 126 || length == 127) {
      const std::size_t extra = length == 126 ? 2 : 8;
      // Fill consumes nothing, so each request counts from the start of the frame, not from the
      // last byte looked at.
      if (!Fill(2 + extra)) return Got::kFailed;
      length = 0;
      for (std::size_t k = 0; k < extra; ++k) {
        // The high byte comes first: 0x01, 0x2C gives 300.
        length = (length << 8) | static_cast<unsigned char>(Unread()[2 + k]);
      }
      header += extra;
    }
    if (!Fill(header + length)) return Got::kFailed;
    const unsigned char opcode = first & 0x0F;
    if (opcode != 0x8) payload.append(Unread() + header, length);
    begin_ += header + length;
    if (begin_ == end_) begin_ = end_ = 0;
    if (opcode == 0x8) return Got::kClosed;
    // The top bit marks the last fragment; without it the loop appends the next frame to the same
    // payload.
    if (first & 0x80) return Got::kText;
  }
}

bool ControlClient::Close() {
  const char code[2] = {0x03, static_cast<char>(0xE8)};  // 1000, normal closure
  if (!socket_.SendAll(Frame(0x8, std::string_view(code, 2)))) return false;
  std::string payload;
  Got got;
  // Messages already on their way when the close was sent are read and dropped.
  while ((got = Read(payload)) == Got::kText) {
  }
  if (got != Got::kClosed) return false;
  // The bridge ends the TCP connection once it has answered the close.
  char rest[512];
  while (socket_.ReadSome(rest, sizeof rest) > 0) {
  }
  socket_.Close();
  return true;
}

}  // namespace load
