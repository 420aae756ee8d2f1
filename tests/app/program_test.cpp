#include "app/program.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "app/log_destination.h"
#include "log/logging.h"
#include "tests/support/bridge_process.h"
#include "tests/support/tcp_client.h"

namespace {

using testing::HasSubstr;

// Shuts down this process's listening socket on `port`: a thread blocked in
// accept on it then fails with an error that no retry can mend.
void BreakListener(unsigned short port) {
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening == 1 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
}

// Echoes and logs every chunk, so that when the process ends its threads are
// in the middle of socket I/O and logging.
void EchoAndLog(ws_common::Stream socket) {
  char data[256];
  for (;;) {
    boost::system::error_code error;
    const std::size_t got = socket.read_some(boost::asio::buffer(data), error);
    if (error) {
      return;
    }
    logging::Log("INFO", "serving " + std::to_string(got));
    boost::asio::write(socket, boost::asio::buffer(data, got), error);
    if (error) {
      return;
    }
  }
}

// Runs the program as main does, with clients that keep talking, and breaks
// the listener once they are being served. Never returns.
void RunUntilListenerBreaks(const std::filesystem::path& home, unsigned short port) {
  ::setenv("HOME", home.c_str(), 1);
  const auto logFile = *app::LogFilePath(home.c_str());
  std::thread([port, logFile] {
    for (int i = 0; i < 4; ++i) {
      std::thread([port] {
        std::optional<test_support::TcpClient> client;
        while (!(client = test_support::TcpClient::TryConnect("127.0.0.1", port))) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        while (client->Send("ping") && client->ReadExactly(4)) {
        }
      }).detach();
    }
    if (test_support::WaitForFileText(logFile, "serving")) {
      BreakListener(port);
    }
  }).detach();

  const std::string portText = std::to_string(port);
  const char* const argv[] = {"RigvaneBridge", "--port", portText.c_str(), nullptr};
  app::Exit(app::Run(3, argv, EchoAndLog));
}

TEST(RunDeathTest, ListenerFailureWhileServingEndsCleanlyWithStatusOne) {
#ifndef __linux__
  GTEST_SKIP() << "breaks the listener with shutdown(), which wakes accept only on Linux";
#endif
  // Forked, not re-run: the child must see the same temporary directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  test_support::TempDir home;
  const unsigned short port = test_support::FreePort();

  EXPECT_EXIT(RunUntilListenerBreaks(home.path(), port), testing::ExitedWithCode(1), "");

  const std::string log = test_support::ReadFile(*app::LogFilePath(home.path().c_str()));
  EXPECT_THAT(log, HasSubstr("INFO  " + test_support::BannerText(port) + "\n"));
  EXPECT_THAT(log, HasSubstr("INFO  serving "));
  EXPECT_THAT(log, HasSubstr("ERROR Fatal startup error: accept: "));
}

}  // namespace
