// The TLS side of the endpoint in process: what it lets a client negotiate,
// and that handing a connection to its own io_context never loses a
// descriptor, whichever allocation fails on the way.
#include "endpoint/tls_server.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "certificate/key_pair_files.h"
#include "endpoint/stream.h"
#include "tests/support/bridge_process.h"
#include "tests/support/tls_client.h"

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

namespace asio = boost::asio;
using asio::ip::tcp;

class TlsServerTest : public testing::Test {
 protected:
  TlsServerTest()
      : status_(certificate::EnsureCertificate(data_.path(), std::chrono::system_clock::now())),
        server_(status_.certificateFile, status_.keyFile) {}

  // Accepts one connection and hands it to `serve` on a thread of its own.
  template <class Serve>
  std::thread AcceptOne(Serve serve) {
    return std::thread([this, serve] {
      ws_common::Socket socket(io_);
      acceptor_.accept(socket);
      serve(std::move(socket));
    });
  }

  test_support::TempDir data_;
  certificate::CertificateStatus status_;
  ws_common::TlsServer server_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

// Whether a client that offers only `groups` for the key exchange, at
// `version`, completes a handshake with the server.
bool Negotiates(unsigned short port, int version, const char* groups) {
  SSL_CTX* const context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context, version);
  SSL_CTX_set_max_proto_version(context, version);
  EXPECT_EQ(SSL_CTX_set1_groups_list(context, groups), 1) << groups;
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  SSL* const ssl = SSL_new(context);
  SSL_set_fd(ssl, socket.native_handle());
  const bool done = SSL_connect(ssl) == 1;
  SSL_free(ssl);
  SSL_CTX_free(context);
  return done;
}

TEST_F(TlsServerTest, KeyExchangeIsEllipticCurveDiffieHellmanOnly) {
  struct Case {
    int version;
    const char* groups;
    bool negotiates;
  };
  // In TLS 1.2 the client's groups also name the curves it accepts for the
  // certificate's key, so there P-256 is always among them.
  const Case cases[] = {
      {TLS1_3_VERSION, "X25519", true},
      {TLS1_3_VERSION, "P-256", true},
      {TLS1_3_VERSION, "P-384", true},
      {TLS1_2_VERSION, "X25519:P-256", true},
      {TLS1_2_VERSION, "P-384:P-256", true},
      {TLS1_3_VERSION, "ffdhe2048", false},
      {TLS1_3_VERSION, "ffdhe3072:ffdhe4096", false},
      {TLS1_3_VERSION, "P-521", false},
      {TLS1_2_VERSION, "ffdhe2048", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version == TLS1_3_VERSION ? "TLS 1.3 " : "TLS 1.2 ") + c.groups);
    std::thread server = AcceptOne([this](ws_common::Socket socket) {
      try {
        server_.Open(std::move(socket));
      } catch (const std::exception&) {
        // A refused handshake: what the failing cases expect.
      }
    });
    EXPECT_EQ(Negotiates(acceptor_.local_endpoint().port(), c.version, c.groups), c.negotiates);
    server.join();
  }
}

// The descriptors this process has open.
int OpenDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    count += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  }
  return count;
}

// Moving a connection onto an io_context of its own, for a plain stream's
// first OwnContext() and for every TLS connection, fails at each allocation
// in turn; the connection must be closed with nothing left open, and once no
// allocation fails it must go through.
TEST_F(TlsServerTest, MovingAConnectionToItsOwnContextLeaksNoDescriptor) {
  // The test's TLS client writes with write(2); a server that has given up
  // on the connection must cost the client its handshake, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  const unsigned short port = acceptor_.local_endpoint().port();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    int before = 0;
    // The first pass fails nothing: it makes what the process keeps for all
    // connections (the TLS streams' shared context), then counts.
    long failAt = -1;
    for (;; ++failAt) {
      failureInjected = false;
      bool served = false;
      std::thread server = AcceptOne([&](ws_common::Socket socket) {
        allocationsBeforeFailure = failAt;
        try {
          if (tls) {
            ws_common::Stream stream = server_.Open(std::move(socket));
            served = stream.IsTls();
          } else {
            ws_common::Stream stream(std::move(socket));
            stream.OwnContext();
            served = true;
          }
        } catch (const std::exception&) {
        }
        allocationsBeforeFailure = -1;
      });
      if (tls) {
        test_support::TlsClient::Connect(port, {}, nullptr, std::chrono::seconds(5));
      } else {
        test_support::TcpClient::Connect(port);
      }
      server.join();
      if (failAt < 0) {
        before = OpenDescriptors();
        continue;
      }
      EXPECT_EQ(OpenDescriptors(), before) << "failing allocation " << failAt;
      if (!failureInjected) {
        EXPECT_TRUE(served);
        break;
      }
    }
    EXPECT_GT(failAt, 0);
  }
}

}  // namespace
