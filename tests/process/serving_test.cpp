// The running program's listener: who can reach it, parallel connections and
// riding out a shortage of file descriptors.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/bridge_process.h"
#include "tests/support/tcp_client.h"

namespace {

using std::chrono::milliseconds;
using test_support::BannerText;
using test_support::BridgeProcess;
using test_support::TcpClient;
using testing::HasSubstr;

// Whether a new client is taken and its connection ended by the server once
// it has sent a request (with any handler: an HTTP request for an unknown
// target gets a refusal and the close).
bool Served(unsigned short port) {
  auto client = TcpClient::TryConnect("127.0.0.1", port);
  return client && client->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
         client->ReadUntilClose().closed;
}

std::vector<std::string> OtherIpv4Addresses() {
  std::vector<std::string> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return result;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
      if (std::string(text).rfind("127.", 0) != 0) {
        result.push_back(text);
      }
    }
  }
  ::freeifaddrs(list);
  return result;
}

class LoopbackServingTest : public testing::Test {
 protected:
  BridgeProcess Start(std::optional<unsigned long> maxOpenFiles = std::nullopt) {
    test_support::BridgeOptions options{{"--no-daemon", "--port", std::to_string(port_)}};
    options.maxOpenFiles = maxOpenFiles;
    return BridgeProcess(options);
  }
  const unsigned short port_ = test_support::FreePort();
};

TEST_F(LoopbackServingTest, IdleClientDoesNotHoldUpTheNext) {
  BridgeProcess bridge = Start();
  ASSERT_TRUE(bridge.WaitForOutput(BannerText(port_))) << bridge.Output();

  auto idle = TcpClient::Connect(port_);
  EXPECT_TRUE(Served(port_));
  EXPECT_TRUE(Served(port_));
  EXPECT_EQ(bridge.Stop().signal, SIGTERM);
}

TEST_F(LoopbackServingTest, ReachableOnlyThroughIpv4Loopback) {
  BridgeProcess bridge = Start();
  ASSERT_TRUE(bridge.WaitForOutput(BannerText(port_))) << bridge.Output();

  EXPECT_FALSE(TcpClient::TryConnect("::1", port_, milliseconds(2000)).has_value());
  for (const std::string& address : OtherIpv4Addresses()) {
    EXPECT_FALSE(TcpClient::TryConnect(address, port_, milliseconds(2000)).has_value()) << address;
  }
  EXPECT_TRUE(Served(port_));
}

TEST_F(LoopbackServingTest, RidesOutRunningOutOfFileDescriptors) {
  BridgeProcess bridge = Start(64);
  ASSERT_TRUE(bridge.WaitForOutput(BannerText(port_))) << bridge.Output();

  // More idle clients than the program has descriptors for; those it cannot
  // take wait in the listen queue.
  std::vector<TcpClient> clients;
  for (int i = 0; i < 80; ++i) {
    clients.push_back(TcpClient::Connect(port_));
  }
  ASSERT_TRUE(bridge.WaitForOutput("] WARN  accept failed: ")) << bridge.Output();
  EXPECT_THAT(bridge.Output(), HasSubstr("] WARN  accept failed: Too many open files; retrying\n"));

  clients.clear();
  EXPECT_TRUE(Served(port_));
  EXPECT_EQ(test_support::CountOccurrences(bridge.Output(), "accept failed"), 1u)
      << bridge.Output();
  EXPECT_EQ(bridge.Stop().signal, SIGTERM) << "the program should still be running";
}

}  // namespace
