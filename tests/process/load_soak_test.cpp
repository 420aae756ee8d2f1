// Hundreds of control connections at once, each with hundreds of requests,
// against the real program; afterwards it must hold what it held before.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/process_usage.h"
#include "tests/process/raw_websocket.h"
#include "tests/support/bridge_process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/tcp_client.h"
#include "version/version.h"

namespace {

using process_test::ProcessUsage;
using test_support::BridgeProcess;
using test_support::CountOccurrences;
using test_support::TcpClient;

// Sanitizers make every call many times slower and hold freed memory back
// in quarantine: under them the soak is shorter and the resident size is
// not judged (leaks are then the sanitizer's to find).
constexpr bool kSanitized = test_support::kAddressSanitized || test_support::kThreadSanitized;

constexpr int kConnections = 300;
// Few client threads, each owning many connections: the load is on the
// program's threads, not on the test's.
constexpr int kClientThreads = 4;
constexpr int kWarmUpRequests = 8;
constexpr int kSoakRequests = kSanitized ? 40 : 240;
// Requests sent to a connection before its replies are read. Small enough
// that requests and replies always fit in the socket buffers, so neither
// side can block the other for good.
constexpr int kBatch = 8;

// Memory the program may keep after the soak beyond what it kept after the
// warm-up. The warm-up has already grown the allocator's per-thread arenas
// and the thread library's cache of stacks, so what is left is noise (a few
// hundred KiB either way); 64 bytes kept per request would exceed it.
constexpr long kRssMarginKiB = 4 * 1024;

constexpr std::chrono::milliseconds kSettleTimeout{20000};
// However slow the machine, a round that has not ended by then is broken; a
// broken program must fail the test, not hang it a read time-out per
// connection.
constexpr std::chrono::seconds kRoundTimeout{240};

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// One request and how its reply must look. Replies to unreadable JSON carry
// no id, so they are matched by their position among the replies.
struct Exchange {
  std::string request;
  std::string replyStart;
  std::string replyEnd;
};

Exchange ExchangeFor(int connection, int number) {
  const std::string id = "\"" + std::to_string(connection) + "-" + std::to_string(number) + "\"";
  switch (number % 4) {
    case 0:
      return {R"({"cmd":"get_version","id":)" + id + "}",
              R"({"audio":false,"cmd":"get_version","id":)" + id + R"(,"status":"ok","version":")" +
                  version::kVersion + "\"}",
              ""};
    case 1:
      return {R"({"id":)" + id + R"(,"cmd":"scan_com_ports"})",
              R"({"cmd":"scan_com_ports","id":)" + id + R"(,"ports":[)", R"(],"status":"ok"})"};
    case 2:
      return {R"({"cmd":"get_version","id":)" + id,
              R"({"code":"BAD_JSON","message":"[json.exception.parse_error.101] )",
              R"(","status":"error"})"};
    default:
      return {R"({"cmd":"reboot","id":)" + id + "}",
              R"({"cmd":"reboot","code":"UNKNOWN_COMMAND","id":)" + id +
                  R"(,"message":"Unrecognized cmd: reboot","status":"error"})",
              ""};
  }
}

// Empty when `reply` is the one `exchange` expects, else what is wrong.
std::string ReplyProblem(const Exchange& exchange, const std::string& reply) {
  const bool starts = reply.rfind(exchange.replyStart, 0) == 0;
  const bool ends = exchange.replyEnd.empty()
                        ? reply.size() == exchange.replyStart.size()
                        : reply.size() >= exchange.replyStart.size() + exchange.replyEnd.size() &&
                              reply.compare(reply.size() - exchange.replyEnd.size(),
                                            exchange.replyEnd.size(), exchange.replyEnd) == 0;
  // Unreadable requests must echo nothing; the parser's message quotes
  // any id only escaped.
  const bool echoes = exchange.replyStart.find("BAD_JSON") != std::string::npos &&
                      reply.find("\"id\":") != std::string::npos;
  if (starts && ends && !echoes) {
    return "";
  }
  return "request " + exchange.request + " got " + reply;
}

// Lets the test look at the program while every connection is open.
class Gate {
 public:
  void Arrive() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
  }
  void WaitForArrivals(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void WaitUntilOpen() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

struct Connection {
  int index = 0;
  std::optional<TcpClient> tcp;
  std::string problem;  // the first thing that went wrong; the connection is then dropped
};

// One client thread's share of a round: opens its connections, waits at the
// gate, sends its requests in batches across all of them, reads every reply
// and closes each connection with a close handshake.
void DriveConnections(std::vector<Connection>& connections, unsigned short port,
                      const std::string& sessionPrefix, int requests, Gate& gate,
                      Clock::time_point deadline) {
  for (Connection& c : connections) {
    std::string answer;
    c.tcp = process_test::OpenControl(port, sessionPrefix + std::to_string(c.index), &answer);
    if (!c.tcp) {
      c.problem = "upgrade failed: " + answer;
    }
  }
  gate.Arrive();
  gate.WaitUntilOpen();

  auto fail = [](Connection& c, const std::string& problem) {
    c.problem = problem;
    c.tcp.reset();
  };
  for (int first = 0; first < requests; first += kBatch) {
    const int last = std::min(requests, first + kBatch);
    for (Connection& c : connections) {
      std::string frames;
      for (int r = first; r < last; ++r) {
        frames += process_test::ClientFrame(process_test::kText, ExchangeFor(c.index, r).request);
      }
      if (c.tcp && !c.tcp->Send(frames)) {
        fail(c, "send failed before request " + std::to_string(first));
      }
    }
    for (Connection& c : connections) {
      for (int r = first; r < last && c.tcp; ++r) {
        const auto reply = process_test::ReadMessage(*c.tcp, Left(deadline));
        if (!reply || reply->opcode != process_test::kText) {
          fail(c, "no text reply to request " + std::to_string(r));
        } else if (std::string problem = ReplyProblem(ExchangeFor(c.index, r), reply->payload);
                   !problem.empty()) {
          fail(c, problem);
        }
      }
    }
  }

  for (Connection& c : connections) {
    if (c.tcp && !c.tcp->Send(process_test::NormalCloseFrame())) {
      fail(c, "close frame not sent");
    }
  }
  for (Connection& c : connections) {
    if (!c.tcp) {
      continue;
    }
    const auto end = process_test::ReadMessage(*c.tcp, Left(deadline));
    if (!end || process_test::CloseCode(*end) != 1000) {
      fail(c, "close frame not answered");
    } else if (!c.tcp->ReadUntilClose(Left(deadline)).closed) {
      fail(c, "connection not closed after the close handshake");
    }
  }
}

struct RoundFigures {
  ProcessUsage allOpen;  // with every connection upgraded and idle
  std::chrono::milliseconds requestTime{0};
  std::chrono::milliseconds wholeTime{0};
};

class LoadSoakTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both this process and the program (which inherits the limit) hold one
    // descriptor per connection, plus a few of their own.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kConnections + 64) {
      GTEST_SKIP() << "RLIMIT_NOFILE hard limit " << limit.rlim_max << " is below "
                   << kConnections + 64;
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    bridge_.emplace(test_support::BridgeOptions{{"--no-daemon", "--port", std::to_string(port_)}});
    ASSERT_TRUE(bridge_->WaitForOutput(test_support::BannerText(port_))) << bridge_->Output();
  }

  // Runs `requests` requests on each of kConnections connections held open
  // together; every connection's failures are reported by the test.
  RoundFigures RunRound(const std::string& sessionPrefix, int requests, const ProcessUsage& idle) {
    const auto started = Clock::now();
    const auto deadline = started + kRoundTimeout;
    std::vector<std::vector<Connection>> shares(kClientThreads);
    for (int c = 0; c < kConnections; ++c) {
      Connection connection;
      connection.index = c;
      shares[c % kClientThreads].push_back(std::move(connection));
    }
    Gate gate;
    std::vector<std::thread> threads;
    for (auto& share : shares) {
      threads.emplace_back(DriveConnections, std::ref(share), port_, sessionPrefix, requests,
                           std::ref(gate), deadline);
    }
    gate.WaitForArrivals(kClientThreads);
    RoundFigures figures;
    // One thread and one descriptor per connection, once the thread that
    // watches the request deadlines has ended, shortly after the last
    // upgrade.
    ProcessUsage expected = idle;
    expected.openFiles += kConnections;
    expected.threads += kConnections;
    figures.allOpen = process_test::WaitForUsageAtMost(bridge_->pid(), expected, kSettleTimeout);
    const auto requestsStarted = Clock::now();
    gate.Open();
    for (std::thread& thread : threads) {
      thread.join();
    }
    const auto ended = Clock::now();
    figures.requestTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(ended - requestsStarted);
    figures.wholeTime = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started);

    for (const auto& share : shares) {
      for (const Connection& c : share) {
        EXPECT_EQ(c.problem, "") << sessionPrefix << c.index;
      }
    }
    return figures;
  }

  unsigned short port_ = test_support::FreePort();
  std::optional<BridgeProcess> bridge_;
};

TEST_F(LoadSoakTest, ServesHundredsOfBusyConnectionsAndGivesEverythingBack) {
  const pid_t pid = bridge_->pid();
  const ProcessUsage idle = process_test::ReadIdleUsage(pid);

  // The warm-up leaves the allocator and the thread library in the state a
  // busy program settles in, so that what remains after the soak is
  // measured against a fair baseline.
  const RoundFigures warmUp = RunRound("warm-", kWarmUpRequests, idle);
  EXPECT_EQ(warmUp.allOpen.threads, idle.threads + kConnections) << warmUp.allOpen;
  EXPECT_EQ(warmUp.allOpen.openFiles, idle.openFiles + kConnections) << warmUp.allOpen;
  const ProcessUsage baseline = process_test::WaitForUsageAtMost(pid, idle, kSettleTimeout);
  ASSERT_EQ(baseline.openFiles, idle.openFiles) << baseline;
  ASSERT_EQ(baseline.threads, idle.threads) << baseline;

  const RoundFigures soak = RunRound("soak-", kSoakRequests, idle);
  EXPECT_EQ(soak.allOpen.threads, idle.threads + kConnections) << soak.allOpen;
  EXPECT_EQ(soak.allOpen.openFiles, idle.openFiles + kConnections) << soak.allOpen;
  const ProcessUsage after = process_test::WaitForUsageAtMost(pid, baseline, kSettleTimeout);
  EXPECT_EQ(after.openFiles, baseline.openFiles) << after;
  EXPECT_EQ(after.threads, baseline.threads) << after;
  if (!kSanitized) {
    EXPECT_LE(after.rssKiB, baseline.rssKiB + kRssMarginKiB)
        << "after warm-up: " << baseline << "; after soak: " << after;
  }

  // The figures the test is about, for whoever reads its output.
  std::cout << "[ figures  ] " << kConnections << " connections held at once, " << kSoakRequests
            << " requests each (" << kConnections * kSoakRequests << " in all) in "
            << soak.requestTime.count() << " ms (whole round " << soak.wholeTime.count()
            << " ms; warm-up round " << warmUp.wholeTime.count() << " ms)\n"
            << "[ figures  ] idle: " << idle << "\n"
            << "[ figures  ] all open: " << soak.allOpen << "\n"
            << "[ figures  ] after warm-up: " << baseline << "\n"
            << "[ figures  ] after soak: " << after << std::endl;

  // Every connection logged its life once, nothing went wrong, and the
  // records of hundreds of threads never ran into each other.
  const std::string log = bridge_->Output();
  for (const char* prefix : {"warm-", "soak-"}) {
    for (int c = 0; c < kConnections; ++c) {
      const std::string session = prefix + std::to_string(c);
      EXPECT_EQ(CountOccurrences(log, "control client connected (session=" + session + ")\n"), 1u)
          << session;
      EXPECT_EQ(CountOccurrences(log, "control client disconnected (session=" + session + ")\n"),
                1u)
          << session;
    }
  }
  // The program starts with a fresh data folder: the banner, then the
  // certificate it made, the wss:// record and the open files limit.
  EXPECT_EQ(CountOccurrences(log, "\n"), 4u + 4u * kConnections)
      << "the banner, two certificate records, the open files limit and two records per session";
  const std::regex info(R"(\[\d\d:\d\d:\d\d\.\d{3}\] INFO  \S.*)");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, info)) << line;
  }
  EXPECT_EQ(log.back(), '\n');
}

}  // namespace
