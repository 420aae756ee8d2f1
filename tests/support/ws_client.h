#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

// A WebSocket client for tests that reads like blocking code: every call
// waits for its outcome up to a time-out, so a silent server fails a test
// instead of hanging it.
//
//   test_support::WsClient client;
//   ASSERT_TRUE(client.Connect(port, "/control.ws?session=abc")) << client.UpgradeResponse();
//   client.SendText(R"({"cmd":"get_version"})");
//   test_support::WsMessage reply = client.Read();
//
// The client keeps one read going while it waits for anything, so the
// server's replies, pongs and close frame are taken in whatever order they
// come; messages queue up until Read collects them.
namespace test_support {

inline constexpr std::chrono::milliseconds kWsTimeout{30000};

struct WsMessage {
  enum class Kind {
    kText,
    kBinary,
    kClosed,    // the peer's close frame arrived; see closeCode
    kFailed,    // the connection failed; payload holds the error text
    kTimedOut,  // nothing within the time-out; the connection is dropped
  };
  Kind kind = Kind::kTimedOut;
  std::string payload;  // for kClosed, the close frame's reason
  int closeCode = 0;
};

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects to 127.0.0.1:port and asks for an upgrade on `target`, sending
  // "Origin" when `origin` is not empty. True once the server answered 101;
  // otherwise UpgradeStatus/UpgradeResponse tell what came back instead.
  bool Connect(unsigned short port, const std::string& target, const std::string& origin = "",
               std::chrono::milliseconds timeout = kWsTimeout);

  // The status of the upgrade answer (0 when there was none) and the whole
  // answer: status line, header fields in the order received, body.
  int UpgradeStatus() const;
  std::string UpgradeResponse() const;

  // Sends one whole message; false when the connection failed first.
  bool SendText(const std::string& text, std::chrono::milliseconds timeout = kWsTimeout);
  bool SendBinary(const std::string& bytes, std::chrono::milliseconds timeout = kWsTimeout);

  // The next message, or how the connection ended.
  WsMessage Read(std::chrono::milliseconds timeout = kWsTimeout);

  // Sends each later message as one frame, as browsers do, instead of the
  // library's 4 KiB fragments.
  void SendWholeFrames();

  // The next message if one has arrived by now, without waiting.
  std::optional<WsMessage> Poll();

  // Sends a ping; true once the matching pong arrived.
  bool Ping(std::chrono::milliseconds timeout = kWsTimeout);

  // Sends a close frame; true once the peer's close frame came back.
  bool Close(std::chrono::milliseconds timeout = kWsTimeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
