#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/tcp_client.h"

// WebSocket framing by hand over a plain TCP client, for tests that must
// send what a well-behaved client library never would: half a frame, a
// handshake one byte at a time, a close at any point.
namespace process_test {

enum Opcode : unsigned char {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// A GET asking for a WebSocket upgrade of `target`. `extraFields` are whole
// header lines, each ending in "\r\n".
std::string UpgradeRequest(const std::string& target, const std::string& extraFields = "");

// The header of a client frame with FIN set that announces `length` payload
// bytes, mask key included (payload bytes that follow must be masked).
std::string ClientFrameHeader(Opcode opcode, std::uint64_t length);

// A whole client frame with FIN set, masked as every client frame must be.
std::string ClientFrame(Opcode opcode, std::string_view payload);

// The close frame a client sends to end a connection normally (code 1000).
std::string NormalCloseFrame();

// Connects to 127.0.0.1:port and asks for an upgrade of
// /control.ws?session=<session>. The client once the answer was 101;
// otherwise std::nullopt, with what came back in `answer` when given.
std::optional<test_support::TcpClient> OpenControl(unsigned short port, const std::string& session,
                                                   std::string* answer = nullptr);

struct ServerMessage {
  Opcode opcode = kText;  // kText, kBinary or kClose
  std::string payload;    // for kClose: the 2-byte code and the reason
};

// The next whole message from the server, fragments joined; pings and pongs
// are skipped. std::nullopt when the connection ends or `timeout` passes
// first.
std::optional<ServerMessage> ReadMessage(
    test_support::TcpClient& client,
    std::chrono::milliseconds timeout = test_support::kReadTimeout);

// The status code carried by a close message, 0 when it has none.
int CloseCode(const ServerMessage& message);

}  // namespace process_test
