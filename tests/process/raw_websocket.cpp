/*
 * Speaks the client side of WebSocket by hand over a plain TCP connection, so that a test can send
 * frames whole, cut short or byte by byte. Requests and frames are built as strings, separately
 * from sending them. OpenControl performs the upgrade and hands over the connection, from which
 * ReadMessage then takes one message per call.
 */
#include "tests/process/raw_websocket.h"

#include <utility>

namespace process_test {
namespace {

// Any key will do: the server unmasks whatever it is given.
constexpr unsigned char kMaskKey[4] = {0x37, 0xfa, 0x21, 0x3d};

using Clock = std::chrono::steady_clock;

// Never negative: once the deadline has passed, the time left is zero.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

std::uint64_t BigEndian(const std::string& bytes) {
  std::uint64_t value = 0;
  for (const char byte : bytes) {
    // Without the cast, a byte such as 0xe8 could be sign-extended and overwrite the higher bits
    // with ones.
    value = (value << 8) | static_cast<unsigned char>(byte);
  }
  return value;
}

}  // namespace

// Each extra field must bring its own line ending, since the final one here is the blank line that
// ends the header.
std::string UpgradeRequest(const std::string& target, const std::string& extraFields) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extraFields + "\r\n";
}

// The length is only announced, so a caller may send less payload or none. A length of 1000 is
// encoded as fe 03 e8: mask bit plus 126, then two bytes, high byte first.
std::string ClientFrameHeader(Opcode opcode, std::uint64_t length) {
  std::string header(1, static_cast<char>(0x80 | opcode));
  if (length < 126) {
    header += static_cast<char>(0x80 | length);
  } else if (length <= 0xffff) {
    header += static_cast<char>(0x80 | 126);
    header += static_cast<char>(length >> 8);
    header += static_cast<char>(length & 0xff);
  } else {
    header += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      header += static_cast<char>((length >> shift) & 0xff);
    }
  }
  header.append(reinterpret_cast<const char*>(kMaskKey), sizeof kMaskKey);
  return header;
}

std::string ClientFrame(Opcode opcode, std::string_view payload) {
  std::string frame = ClientFrameHeader(opcode, payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame += static_cast<char>(payload[i] ^ kMaskKey[i % 4]);
  }
  return frame;
}

// The payload 03 e8 is 1000, the code for a normal close.
std::string NormalCloseFrame() { return ClientFrame(kClose, std::string("\x03\xe8", 2)); }

std::optional<test_support::TcpClient> OpenControl(unsigned short port, const std::string& session,
                                                   std::string* answer) {
  auto client = test_support::TcpClient::TryConnect("127.0.0.1", port);
  if (!client || !client->Send(UpgradeRequest("/control.ws?session=" + session))) {
    return std::nullopt;
  }
  const std::optional<std::string> head = client->ReadUntil("\r\n\r\n");
  // Filled in before the status is checked, so a caller can report a refusal; it is left untouched
  // if connecting or sending fails.
  if (answer != nullptr) {
    *answer = head.value_or("(no answer)");
  }
  if (!head || head->rfind("HTTP/1.1 101 ", 0) != 0) {
    return std::nullopt;
  }
  return client;
}

std::optional<ServerMessage> ReadMessage(test_support::TcpClient& client,
                                         std::chrono::milliseconds timeout) {
  // One deadline covers the whole message, so a run of pings or fragments cannot extend the wait.
  const Clock::time_point deadline = Clock::now() + timeout;
  ServerMessage message;
  bool started = false;
  for (;;) {
    const std::optional<std::string> head = client.ReadExactly(2, Left(deadline));
    if (!head) {
      return std::nullopt;
    }
    const bool fin = ((*head)[0] & 0x80) != 0;
    const auto opcode = static_cast<Opcode>((*head)[0] & 0x0f);
    std::uint64_t length = static_cast<unsigned char>((*head)[1]) & 0x7f;
    if (length >= 126) {
      const std::optional<std::string> extended =
          client.ReadExactly(length == 126 ? 2 : 8, Left(deadline));
      if (!extended) {
        return std::nullopt;
      }
      length = BigEndian(*extended);
    }
    // A server never masks its frames, so the payload follows at once.
    std::optional<std::string> payload = client.ReadExactly(length, Left(deadline));
    if (!payload) {
      return std::nullopt;
    }
    // Control frames may arrive between the fragments of a message, so they are dropped without
    // disturbing what has been gathered.
    if (opcode == kPing || opcode == kPong) {
      continue;
    }
    if (opcode == kClose) {
      return ServerMessage{kClose, std::move(*payload)};
    }
    // Continuation frames carry opcode 0, so the message's type comes from its first frame.
    if (!started) {
      message.opcode = opcode;
      started = true;
    }
    message.payload += *payload;
    if (fin) {
      return message;
    }
  }
}

int CloseCode(const ServerMessage& message) {
  if (message.opcode != kClose || message.payload.size() < 2) {
    return 0;
  }
  return static_cast<unsigned char>(message.payload[0]) << 8 |
         static_cast<unsigned char>(message.payload[1]);
}

}  // namespace process_test
