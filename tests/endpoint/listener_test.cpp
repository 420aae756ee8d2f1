#include "endpoint/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "endpoint/accept_retry.h"
#include "tests/support/bridge_process.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/tcp_client.h"

namespace {

using std::chrono::milliseconds;
using test_support::TcpClient;
using testing::StartsWith;

TEST(MakeLoopbackAcceptorTest, ListensOnIpv4LoopbackOnlyWithAddressReuse) {
  boost::asio::io_context io;
  const unsigned short port = test_support::FreePort();
  ws_common::Acceptor acceptor = ws_common::MakeLoopbackAcceptor(io, port);

  const auto local = acceptor.local_endpoint();
  EXPECT_EQ(local.address().to_string(), "127.0.0.1");
  EXPECT_EQ(local.port(), port);
  boost::asio::socket_base::reuse_address reuse;
  acceptor.get_option(reuse);
  EXPECT_TRUE(reuse.value());

  EXPECT_TRUE(TcpClient::TryConnect("127.0.0.1", port).has_value());
  EXPECT_FALSE(TcpClient::TryConnect("::1", port, milliseconds(2000)).has_value());
}

TEST(MakeLoopbackAcceptorTest, TakenPortFailsAtBind) {
  boost::asio::io_context io;
  const unsigned short port = test_support::FreePort();
  ws_common::Acceptor first = ws_common::MakeLoopbackAcceptor(io, port);
  try {
    ws_common::MakeLoopbackAcceptor(io, port);
    FAIL() << "a second listener on the same port was made";
  } catch (const boost::system::system_error& e) {
    EXPECT_THAT(e.what(), StartsWith("bind"));
    EXPECT_EQ(e.code().value(), EADDRINUSE);
  }
}

TEST(MakeLoopbackAcceptorTest, RebindsWhileOldConnectionsWaitOut) {
  boost::asio::io_context io;
  const unsigned short port = test_support::FreePort();
  {
    ws_common::Acceptor acceptor = ws_common::MakeLoopbackAcceptor(io, port);
    auto client = TcpClient::Connect(port);
    ws_common::Socket served(io);
    acceptor.accept(served);
    // Closing first leaves the server's side of the connection in TIME_WAIT.
    served.close();
    EXPECT_TRUE(client.ReadUntilClose().closed);
  }
  EXPECT_NO_THROW(ws_common::MakeLoopbackAcceptor(io, port));
}

// The accept loop on a thread of its own, with its listener; stopping it
// shuts the listener down, which the loop reports by throwing. Connection
// threads are detached, so the fixture counts the handlers still running and
// waits for them: their sockets must be closed before the I/O context they
// belong to is destroyed.
class AcceptLoopTest : public testing::Test {
 protected:
  void SetUp() override {
#ifndef __linux__
    // Only Linux wakes a thread blocked in accept when the listener is shut
    // down, which is how these tests end the loop.
    GTEST_SKIP() << "needs shutdown() to wake a blocked accept";
#endif
  }

  void Start(ws_common::ConnectionHandler handler) {
    acceptor_ = std::make_unique<ws_common::Acceptor>(ws_common::MakeLoopbackAcceptor(io_, port_));
    ws_common::ConnectionHandler counted =
        [this, handler = std::move(handler)](ws_common::Socket socket) {
          {
            const std::lock_guard<std::mutex> lock(handlersMutex_);
            ++runningHandlers_;
          }
          handler(std::move(socket));
          const std::lock_guard<std::mutex> lock(handlersMutex_);
          --runningHandlers_;
          handlersDone_.notify_all();
        };
    loop_ = std::thread([this, handler = std::move(counted)] {
      try {
        ws_common::RunAcceptLoop(io_, *acceptor_, handler);
      } catch (const std::exception& e) {
        ended_.set_value(e.what());
      }
    });
  }

  // The text of the error that ended the loop.
  std::string Stop() {
    ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
    std::future<std::string> ended = ended_.get_future();
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    loop_.join();
    return ended.get();
  }

  void TearDown() override {
    if (loop_.joinable()) {
      Stop();
    }
    std::unique_lock<std::mutex> lock(handlersMutex_);
    EXPECT_TRUE(handlersDone_.wait_for(lock, std::chrono::seconds(20),
                                       [this] { return runningHandlers_ == 0; }))
        << runningHandlers_ << " connection handlers still running";
  }

  boost::asio::io_context io_;
  const unsigned short port_ = test_support::FreePort();
  std::unique_ptr<ws_common::Acceptor> acceptor_;
  std::thread loop_;
  std::promise<std::string> ended_;
  std::mutex handlersMutex_;
  std::condition_variable handlersDone_;
  int runningHandlers_ = 0;
};

TEST_F(AcceptLoopTest, ServesClientsInParallelWithNoDelay) {
  // Each handler reports its socket's TCP_NODELAY, then holds the connection
  // until its peer sends a byte and answers with that byte.
  std::mutex mutex;
  std::vector<bool> noDelay;
  Start([&](ws_common::Socket socket) {
    boost::asio::ip::tcp::no_delay option;
    socket.get_option(option);
    {
      std::lock_guard<std::mutex> lock(mutex);
      noDelay.push_back(option.value());
    }
    char byte = 0;
    boost::system::error_code error;
    socket.read_some(boost::asio::buffer(&byte, 1), error);
    if (!error) {
      boost::asio::write(socket, boost::asio::buffer(&byte, 1), error);
    }
  });

  auto idle = TcpClient::Connect(port_);
  auto busy = TcpClient::Connect(port_);
  ASSERT_TRUE(busy.Send("b"));
  EXPECT_EQ(busy.ReadExactly(1), "b") << "the idle client held up the next one";
  ASSERT_TRUE(idle.Send("i"));
  EXPECT_EQ(idle.ReadExactly(1), "i");
  // Returning from the handler closed both connections.
  EXPECT_TRUE(busy.ReadUntilClose().closed);
  EXPECT_TRUE(idle.ReadUntilClose().closed);

  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(noDelay, (std::vector<bool>{true, true}));
}

TEST_F(AcceptLoopTest, HandlerThatKeepsNothingClosesTheConnection) {
  Start([](ws_common::Socket) {});
  auto client = TcpClient::Connect(port_);
  EXPECT_TRUE(client.ReadUntilClose().closed);
}

TEST_F(AcceptLoopTest, BrokenListenerEndsTheLoopWithAnError) {
  Start([](ws_common::Socket) {});
  EXPECT_THAT(Stop(), StartsWith("accept: "));
}

// A handler whose copies can be made to fail, as the copy made for a new
// connection thread does when memory runs out.
class FragileHandler {
 public:
  FragileHandler(std::shared_ptr<std::atomic<int>> failures,
                 std::shared_ptr<std::atomic<int>> served)
      : failures_(std::move(failures)), served_(std::move(served)) {}
  FragileHandler(const FragileHandler& other) : failures_(other.failures_), served_(other.served_) {
    if (failures_->fetch_sub(1) > 0) {
      throw std::bad_alloc();
    }
  }
  void operator()(ws_common::Socket) const { ++*served_; }

 private:
  std::shared_ptr<std::atomic<int>> failures_;
  std::shared_ptr<std::atomic<int>> served_;
};

TEST_F(AcceptLoopTest, ConnectionWithoutAThreadIsClosedAndServingGoesOn) {
  const auto failures = std::make_shared<std::atomic<int>>(0);
  const auto served = std::make_shared<std::atomic<int>>(0);
  test_support::StdoutCapture capture;
  Start(FragileHandler(failures, served));
  // Arm the failures only once the loop holds its own copy of the handler.
  const bool firstClosed = TcpClient::Connect(port_).ReadUntilClose().closed;
  failures->store(2);

  // Checked after the capture ends, so that failures show on the console.
  std::vector<bool> closed;
  for (int i = 0; i < 3; ++i) {
    auto client = TcpClient::Connect(port_);
    closed.push_back(client.ReadUntilClose().closed);
  }
  Stop();
  const std::string log = capture.Finish();

  EXPECT_TRUE(firstClosed);
  EXPECT_EQ(closed, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(served->load(), 2) << "the two connections after arming should have had no thread";
  EXPECT_EQ(test_support::CountOccurrences(log,
                                           "] WARN  connection thread could not be started: "
                                           "std::bad_alloc; connection closed\n"),
            1u)
      << log;
}

TEST(AcceptRetryTest, TellsPassingShortagesFromBrokenListeners) {
  for (const int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR, EAGAIN, EWOULDBLOCK,
                          EPROTO, EPERM, ENETUNREACH}) {
    EXPECT_TRUE(ws_common::IsTransientAcceptError(error)) << error;
  }
  for (const int error : {EINVAL, EBADF, ENOTSOCK, EFAULT, 0}) {
    EXPECT_FALSE(ws_common::IsTransientAcceptError(error)) << error;
  }
}

TEST(AcceptRetryTest, WaitDoublesFromShortToAboutASecond) {
  std::vector<long long> waits;
  milliseconds wait{0};
  for (int i = 0; i < 12; ++i) {
    wait = ws_common::NextRetryDelay(wait);
    waits.push_back(wait.count());
  }
  EXPECT_EQ(waits,
            (std::vector<long long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 1000}));
}

TEST(AcceptRetryTest, FailuresCloseTogetherMakeOneBurst) {
  using std::chrono::seconds;
  const auto start = std::chrono::steady_clock::time_point{} + seconds(100);
  ws_common::FailureBursts bursts;
  EXPECT_TRUE(bursts.Opens(start));
  // Failures keep coming while connections trickle through: one burst,
  // however long it lasts.
  EXPECT_FALSE(bursts.Opens(start + milliseconds(5)));
  EXPECT_FALSE(bursts.Opens(start + seconds(4)));
  EXPECT_FALSE(bursts.Opens(start + seconds(8)));
  // A quiet spell ends it.
  EXPECT_TRUE(bursts.Opens(start + seconds(8) + ws_common::kBurstQuietPeriod));
}

}  // namespace
