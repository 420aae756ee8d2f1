#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bench/load/raw_socket.h"

// The client side of a control connection, written straight on a socket:
// the upgrade, masked text frames out, unmasked frames in.
namespace load {

// One text frame as a client must send it (masked), ready to be written.
std::string ClientTextFrame(std::string_view payload);

// {"cmd":"get_version","id":<id>} and the one reply the bridge may give it.
std::string VersionRequest(unsigned long id);
std::string VersionReply(unsigned long id);

class ControlClient {
 public:
  enum class Got { kText, kClosed, kFailed };

  ControlClient() : buffer_(kBufferSize) {}

  // Connects (over TLS when `tls`) and upgrades on
  // "/control.ws?session=<session>"; false when anything but a 101 came back.
  bool Open(unsigned short port, std::string_view session, bool tls = false);

  bool Send(std::string_view frames) { return socket_.SendAll(frames); }

  // The next whole message (fragments joined); pings are not expected.
  Got Read(std::string& payload);

  // Sends a close frame, waits for the bridge's close frame and for it to
  // end the connection.
  bool Close();

 private:
  static constexpr std::size_t kBufferSize = 1 << 13;

  // Makes sure `needed` unread bytes are buffered.
  bool Fill(std::size_t needed);
  const char* Unread() const { return buffer_.data() + begin_; }

  RawSocket socket_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace load
