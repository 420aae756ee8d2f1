// The program as users start it: where its log goes, what it says at start,
// and how it fails when it cannot listen.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/bridge_process.h"
#include "tests/support/ws_client.h"

namespace {

using test_support::BannerText;
using test_support::BridgeOptions;
using test_support::BridgeProcess;
using test_support::FreePort;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WsClient;
using testing::HasSubstr;
using testing::Not;

// Relative to HOME; the tests join it to a temporary home, so no run touches the user's own log.
const char kLogFile[] = "Library/Logs/RigvaneBridge.log";

TEST(ProgramStartupTest, BannerGoesToInheritedOutputWithoutALogFile) {
  TempDir home;
  const unsigned short port = FreePort();
  const std::string portText = std::to_string(port);
  struct Case {
    const char* name;
    BridgeOptions options;
  };
  // Each case rules out the log file in its own way: the first has a usable HOME but passes
  // --no-daemon, the second leaves that option out and removes HOME from the environment. They
  // also cover both spellings, "--port N" and "--port=N".
  const Case cases[] = {
      {"--no-daemon", {{"--no-daemon", "--port", portText}, {{"HOME", home.path().string()}}}},
      {"HOME unset", {{"--port=" + portText}, {{"HOME", std::nullopt}}}},
  };
  // Both cases use the same port, so one program has to be stopped before the next can bind.
  for (const Case& c : cases) {
    BridgeProcess bridge(c.options);
    EXPECT_TRUE(bridge.WaitForOutput("] INFO  " + BannerText(port) + "\n"))
        << c.name << ": " << bridge.Output();
    EXPECT_EQ(bridge.Stop().signal, SIGTERM) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Library"));
}

TEST(ProgramStartupTest, LogFileUnderHomeStartsEmptyEachRun) {
  // HOME with and without a trailing slash has to lead to the same file.
  for (const char* slash : {"", "/"}) {
    TempDir home;
    const auto logFile = home.path() / kLogFile;
    std::filesystem::create_directories(logFile.parent_path());
    test_support::WriteFile(logFile, "junk from an earlier run\n");
    const unsigned short port = FreePort();

    BridgeProcess bridge(
        {{"--port", std::to_string(port)}, {{"HOME", home.path().string() + slash}}});
    ASSERT_TRUE(test_support::WaitForFileText(logFile, BannerText(port))) << ReadFile(logFile);

    // The stamp "[12:34:56.789]" is 1 + 12 + 1 = 14 characters, which is what substr(14) drops
    // below; rfind(..., 0) == 0 then tests for a prefix. The wait above ensures the log is long
    // enough, as substr throws when it starts past the end.
    const std::string log = ReadFile(logFile);
    EXPECT_THAT(log, Not(HasSubstr("junk")));
    // The banner opens the log; the certificate's records follow it.
    EXPECT_EQ(log.substr(14).rfind(" INFO  " + BannerText(port) + "\n", 0), 0u) << log;
    EXPECT_EQ(bridge.Output(), "");
    EXPECT_EQ(bridge.Stop().signal, SIGTERM);
  }
}

TEST(ProgramStartupTest, InvalidPortValueIsReportedWhereTheProgramWasStarted) {
  TempDir home;
  const auto logFile = home.path() / kLogFile;
  const unsigned short port = FreePort();

  // Two bad values come before a good one: the program has to report both and still start on the
  // last.
  BridgeProcess bridge({{"--port", "abc", "--port=", "--port", std::to_string(port)},
                        {{"HOME", home.path().string()}}});
  ASSERT_TRUE(test_support::WaitForFileText(logFile, BannerText(port))) << ReadFile(logFile);

  const std::string output = bridge.Output();
  EXPECT_THAT(output, HasSubstr("] ERROR Invalid --port value: abc\n"));
  // An empty value leaves nothing between the colon's space and the line end.
  EXPECT_THAT(output, HasSubstr("] ERROR Invalid --port value: \n"));
  EXPECT_THAT(ReadFile(logFile), Not(HasSubstr("Invalid")));
  EXPECT_EQ(bridge.Stop().signal, SIGTERM);
}

TEST(ProgramStartupTest, SecondInstanceOnTheSamePortFailsAtBind) {
  const unsigned short port = FreePort();
  const BridgeOptions options{{"--no-daemon", "--port", std::to_string(port)}};
  BridgeProcess first(options);
  // The first instance must hold the port before the second starts, or either of them could win
  // the bind.
  ASSERT_TRUE(first.WaitForOutput(BannerText(port))) << first.Output();

  BridgeProcess second(options);
  const auto ending = second.WaitForExit();
  ASSERT_TRUE(ending.has_value()) << "the second instance kept running";
  EXPECT_TRUE(ending->exited);
  EXPECT_EQ(ending->code, 1);
  EXPECT_THAT(second.Output(), HasSubstr("] ERROR Fatal startup error: bind"));
  EXPECT_THAT(second.Output(), Not(HasSubstr("running")));

  EXPECT_EQ(first.Stop().signal, SIGTERM) << "the first instance should still be serving";
}

// Reads `fd` until what came contains `text` or the wait times out.
bool ReadUntil(int fd, const std::string& text, std::string& seen) {
  // One deadline for the whole call, so output that trickles in cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kWaitTimeout;
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    // The remaining time is checked first because poll takes a negative timeout as "wait forever".
    // A timeout (0) and an error (-1) both end the read.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char chunk[512];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // 0 means that every write end is closed, so no more text can come.
    if (got <= 0) {
      return false;
    }
    // The text may be split across two reads, so the search runs over everything gathered; on
    // failure the caller can still print it.
    seen.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

// As with `RigvaneBridge --no-daemon | head`: the reader goes away, and
// every later record is written into a pipe that leads nowhere.
TEST(ProgramStartupTest, OutputIntoAPipeWithoutReaderLosesRecordsButNotTheService) {
  int ends[2];
  // O_CLOEXEC keeps the read end out of the started program. If it inherited a copy, the pipe
  // would still have a reader after the close below and no write would fail.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const unsigned short port = FreePort();
  BridgeOptions options{{"--no-daemon", "--port", std::to_string(port)}};
  options.standardOutput = ends[1];
  BridgeProcess bridge(options);
  ::close(ends[1]);
  std::string seen;
  ASSERT_TRUE(ReadUntil(ends[0], BannerText(port), seen)) << seen;
  ::close(ends[0]);

  // From here on each write to the pipe raises SIGPIPE, which ends a process by default, or fails
  // with EPIPE if that signal is ignored.
  WsClient refused;  // a refused origin writes a record
  EXPECT_FALSE(refused.Connect(port, "/control.ws?session=s", "https://elsewhere.example"));
  EXPECT_EQ(refused.UpgradeStatus(), 403) << refused.UpgradeResponse();

  WsClient client;  // and so does a connecting client
  ASSERT_TRUE(client.Connect(port, "/control.ws?session=s")) << client.UpgradeResponse();
  ASSERT_TRUE(client.SendText(R"({"cmd":"get_version"})"));
  const test_support::WsMessage reply = client.Read();
  EXPECT_EQ(reply.kind, test_support::WsMessage::Kind::kText) << reply.payload;
  EXPECT_THAT(reply.payload, HasSubstr(R"("status":"ok")"));
  // Death by SIGPIPE would show up here as another signal.
  EXPECT_EQ(bridge.Stop().signal, SIGTERM) << "the program should still be serving";
}

// A second start while the first still runs (a service manager's keep-alive
// and a start by hand) fails at bind; the running instance's log must stay
// whole and the failure must be readable after it.
TEST(ProgramStartupTest, FailedSecondStartAppendsToTheRunningInstancesLog) {
  TempDir home;
  const auto logFile = home.path() / kLogFile;
  const unsigned short port = FreePort();
  // Without --no-daemon and with the same HOME, both instances log to the same file.
  const BridgeOptions options{{"--port", std::to_string(port)}, {{"HOME", home.path().string()}}};
  BridgeProcess first(options);
  ASSERT_TRUE(test_support::WaitForFileText(logFile, BannerText(port))) << ReadFile(logFile);

  BridgeProcess second(options);
  const auto ending = second.WaitForExit();
  ASSERT_TRUE(ending.has_value()) << "the second instance kept running";
  EXPECT_EQ(ending->code, 1);
  ASSERT_TRUE(test_support::WaitForFileText(logFile, "Fatal startup error: bind"))
      << ReadFile(logFile);

  // This record has to land after the second instance's error. A writer that kept its own file
  // offset instead of appending would overwrite that error or, had the file been emptied
  // meanwhile, leave a gap of NUL bytes before its record.
  WsClient client;  // the first instance goes on writing its log
  ASSERT_TRUE(client.Connect(port, "/control.ws?session=after")) << client.UpgradeResponse();
  ASSERT_TRUE(test_support::WaitForFileText(logFile, "control client connected (session=after)"))
      << ReadFile(logFile);

  const std::string log = ReadFile(logFile);
  EXPECT_EQ(log.find('\0'), std::string::npos) << "NUL bytes in the log";
  // Level names are padded to five characters, hence the space inside "INFO " and "WARN ".
  const std::regex record(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] (INFO |WARN |ERROR) .*)");
  std::vector<std::string> messages;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, record)) << "not a whole record: " << line;
    // The message starts after the stamp (14), a space, the padded level (5) and another space: 14
    // + 1 + 5 + 1 = 21. The min keeps a shorter, broken line from making substr throw; it yields
    // an empty message instead.
    std::string message = line.substr(std::min<std::size_t>(line.size(), 21));
    // The first instance's certificate and open files records follow its
    // banner.
    if (message.rfind("made a certificate", 0) != 0 && message.rfind("wss://", 0) != 0 &&
        message.rfind("open files limit", 0) != 0) {
      messages.push_back(std::move(message));
    }
  }
  const std::vector<std::string> expected{BannerText(port), "Fatal startup error: bind",
                                          "control client connected (session=after)"};
  // Must be fatal, since the loop below indexes messages by the expected count.
  ASSERT_EQ(messages.size(), expected.size()) << log;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Only the start is compared, so a record may go on with details such as the reason bind
    // failed.
    EXPECT_EQ(messages[i].rfind(expected[i], 0), 0u) << log;
  }
  EXPECT_EQ(first.Stop().signal, SIGTERM);
}

}  // namespace
