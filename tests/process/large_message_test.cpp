// Messages near the 16 MiB limit, against the real program: the memory they
// took must go back, whether their connections closed or stay open and idle.
#include <chrono>
#include <cstddef>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/process_usage.h"
#include "tests/support/bridge_process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/ws_client.h"

namespace {

using process_test::ProcessUsage;
using test_support::BridgeProcess;
using test_support::WsClient;
using test_support::WsMessage;

// Sanitizers keep freed memory in quarantine and add shadow memory: under
// them only the traffic is checked, not the resident size.
constexpr bool kSanitized = test_support::kAddressSanitized || test_support::kThreadSanitized;

constexpr std::size_t kLargestMessage = 16 * 1024 * 1024;
constexpr int kConnections = 4;
// A few MiB either way is the allocator's and the thread stacks' noise; a
// single large message kept would be several times more.
constexpr long kRssMarginKiB = 4 * 1024;
constexpr std::chrono::milliseconds kSettleTimeout{20000};

// The largest request there is (its reply is small), and one whose reply is
// large too, since the reply echoes the request's id.
const std::string& LargeRequest() {
  static const std::string text = [] {
    const std::string head = R"({"cmd":"get_version","pad":")";
    const std::string tail = R"("})";
    return head + std::string(kLargestMessage - head.size() - tail.size(), 'p') + tail;
  }();
  return text;
}

const std::string& LargeId() {
  static const std::string id(kLargestMessage / 2, 'i');
  return id;
}

class LargeMessageTest : public testing::Test {
 protected:
  LargeMessageTest() : port_(test_support::FreePort()) {
    test_support::BridgeOptions options;
    options.args = {"--no-daemon", "--port", std::to_string(port_)};
    bridge_ = std::make_unique<BridgeProcess>(options);
  }

  void SetUp() override {
    ASSERT_TRUE(bridge_->WaitForOutput(test_support::BannerText(port_))) << bridge_->Output();
  }

  std::unique_ptr<WsClient> Open(const std::string& session) {
    auto client = std::make_unique<WsClient>();
    EXPECT_TRUE(client->Connect(port_, "/control.ws?session=" + session))
        << client->UpgradeResponse();
    return client;
  }

  // Sends `request`; the reply's size and start, or what came instead.
  static std::string Ask(WsClient& client, const std::string& request) {
    EXPECT_TRUE(client.SendText(request));
    const WsMessage reply = client.Read();
    EXPECT_EQ(reply.kind, WsMessage::Kind::kText) << reply.payload.substr(0, 200);
    return reply.payload;
  }

  unsigned short port_;
  std::unique_ptr<BridgeProcess> bridge_;
};

TEST_F(LargeMessageTest, MemoryOfLargeMessagesGoesBackWhetherConnectionsCloseOrIdle) {
  const pid_t pid = bridge_->pid();
  const ProcessUsage idle = process_test::ReadIdleUsage(pid);

  // Warm-up with ordinary requests: half the connections close, half stay.
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(Open("warm-" + std::to_string(i)));
    for (int request = 0; request < 8; ++request) {
      EXPECT_EQ(Ask(*clients.back(), R"({"cmd":"get_version","id":7})").substr(0, 10),
                R"({"audio":f)");
    }
  }
  for (int i = 0; i < kConnections / 2; ++i) {
    EXPECT_TRUE(clients[i]->Close());
  }
  ProcessUsage open = idle;
  open.threads += kConnections / 2;
  open.openFiles += kConnections / 2;
  const ProcessUsage baseline = process_test::WaitForUsageAtMost(pid, open, kSettleTimeout);
  ASSERT_EQ(baseline.threads, open.threads) << baseline;

  // The same with the largest messages: the connections that stayed open
  // send them too, and then sit idle.
  for (int i = 0; i < kConnections / 2; ++i) {
    clients[i] = Open("large-" + std::to_string(i));
  }
  for (const auto& client : clients) {
    const std::string reply = Ask(*client, LargeRequest());
    EXPECT_EQ(reply.rfind(R"({"audio":false,"cmd":"get_version","status":"ok")", 0), 0u) << reply;
    const std::string echo = Ask(*client, R"({"cmd":"get_version","id":")" + LargeId() + "\"}");
    EXPECT_GT(echo.size(), LargeId().size());
    EXPECT_NE(echo.find(LargeId()), std::string::npos);
  }
  for (int i = 0; i < kConnections / 2; ++i) {
    EXPECT_TRUE(clients[i]->Close());
  }
  const ProcessUsage after = process_test::WaitForUsageAtMost(pid, baseline, kSettleTimeout);
  EXPECT_EQ(after.threads, baseline.threads) << after;
  EXPECT_EQ(after.openFiles, baseline.openFiles) << after;
  if (!kSanitized) {
    EXPECT_LE(after.rssKiB, baseline.rssKiB + kRssMarginKiB)
        << "after warm-up: " << baseline << "; after large messages: " << after;
  }
  std::cout << "[ figures  ] idle: " << idle << "\n"
            << "[ figures  ] after warm-up: " << baseline << "\n"
            << "[ figures  ] after large messages: " << after << std::endl;
}

}  // namespace
