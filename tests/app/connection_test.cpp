// Nothing a connection meets may end the process: here every allocation
// the connection handler makes fails in turn, once per connection, along the
// refusals and along a whole session. An exception that left the handler
// would end this test program through std::terminate.
#include "app/connection.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tests/support/tcp_client.h"

namespace {

// Counts down the allocations of the thread that armed it; the one at zero
// fails. Negative: disarmed.
thread_local long allocationsBeforeFailure = -1;
std::atomic<bool> failureInjected{false};

void* Allocate(std::size_t size) {
  if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) {
    failureInjected = true;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using test_support::TcpClient;

std::string Request(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A masked client frame (the mask is all zero, so the payload stays as is).
std::string ClientFrame(unsigned char opcode, const std::string& payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  frame += static_cast<char>(0x80 | payload.size());  // short payloads only
  frame += std::string(4, '\0');
  return frame + payload;
}

struct Case {
  const char* name;
  std::string target;
  bool upgraded;     // the handler upgrades, so the client sends a request
  const char* last;  // what the peer gets at the end when nothing fails
};

// Serves one connection with HandleConnection on a thread of its own whose
// `failAt`th allocation fails; everything the client got.
std::string Serve(const Case& c, long failAt) {
  // Never destroyed, like the program's: when an allocation fails while
  // Beast builds a WebSocket stream, the stream's half-made state stays
  // registered with the I/O context's WebSocket service, which would touch
  // it when the context shuts down. One context per connection keeps each
  // such entry away from every later stream.
  static auto* const contexts = new std::vector<boost::asio::io_context*>;
  contexts->push_back(new boost::asio::io_context);
  boost::asio::io_context& io = *contexts->back();
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  TcpClient client = TcpClient::Connect(acceptor.local_endpoint().port());
  boost::asio::ip::tcp::socket socket = acceptor.accept();
  std::thread handler([&socket, failAt] {
    allocationsBeforeFailure = failAt;
    app::HandleConnection(std::move(socket));
    allocationsBeforeFailure = -1;
  });

  std::string got;
  client.Send(Request(c.target));
  if (c.upgraded) {
    if (auto head = client.ReadUntil("\r\n\r\n")) {
      got += *head;
      client.Send(ClientFrame(0x1, R"({"cmd":"get_version"})") + ClientFrame(0x8, ""));
    }
  }
  got += client.ReadUntilClose().data;
  // A failing stream ends by waiting for the peer's end of the connection.
  client.Close();
  handler.join();
  return got;
}

TEST(ConnectionGuardTest, AnAllocationFailureAnywhereEndsOnlyTheConnection) {
  const Case cases[] = {
      {"unknown target", "/other?session=s", false, "Unknown target: /other"},
      {"no session", "/control.ws", false, "Missing required 'session' query parameter"},
      {"session", "/control.ws?session=s", true, R"("status":"ok")"},
      {"serial session", "/serial.ws?session=s", true, R"("code":"UNKNOWN_COMMAND")"},
  };
  for (const Case& c : cases) {
    long failAt = 0;
    for (;; ++failAt) {
      failureInjected = false;
      const std::string got = Serve(c, failAt);
      if (!failureInjected) {
        // Past the handler's last allocation: the connection went through.
        EXPECT_NE(got.find(c.last), std::string::npos) << c.name << ": " << got;
        break;
      }
    }
    EXPECT_GT(failAt, 0) << c.name;
  }
}

}  // namespace
