// The program as users start it: where its log goes, what it says at start,
// and how it fails when it cannot listen.
#include <csignal>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/bridge_process.h"

namespace {

using test_support::BannerText;
using test_support::BridgeOptions;
using test_support::BridgeProcess;
using test_support::FreePort;
using test_support::ReadFile;
using test_support::TempDir;
using testing::HasSubstr;
using testing::Not;

const char kLogFile[] = "Library/Logs/RigvaneBridge.log";

TEST(ProgramStartupTest, BannerGoesToInheritedOutputWithoutALogFile) {
  TempDir home;
  const unsigned short port = FreePort();
  const std::string portText = std::to_string(port);
  struct Case {
    const char* name;
    BridgeOptions options;
  };
  const Case cases[] = {
      {"--no-daemon", {{"--no-daemon", "--port", portText}, {{"HOME", home.path().string()}}}},
      {"HOME unset", {{"--port=" + portText}, {{"HOME", std::nullopt}}}},
  };
  for (const Case& c : cases) {
    BridgeProcess bridge(c.options);
    EXPECT_TRUE(bridge.WaitForOutput("] INFO  " + BannerText(port) + "\n"))
        << c.name << ": " << bridge.Output();
    EXPECT_EQ(bridge.Stop().signal, SIGTERM) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Library"));
}

TEST(ProgramStartupTest, LogFileUnderHomeStartsEmptyEachRun) {
  for (const char* slash : {"", "/"}) {
    TempDir home;
    const auto logFile = home.path() / kLogFile;
    std::filesystem::create_directories(logFile.parent_path());
    test_support::WriteFile(logFile, "junk from an earlier run\n");
    const unsigned short port = FreePort();

    BridgeProcess bridge(
        {{"--port", std::to_string(port)}, {{"HOME", home.path().string() + slash}}});
    ASSERT_TRUE(test_support::WaitForFileText(logFile, BannerText(port))) << ReadFile(logFile);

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

  BridgeProcess bridge({{"--port", "abc", "--port=", "--port", std::to_string(port)},
                        {{"HOME", home.path().string()}}});
  ASSERT_TRUE(test_support::WaitForFileText(logFile, BannerText(port))) << ReadFile(logFile);

  const std::string output = bridge.Output();
  EXPECT_THAT(output, HasSubstr("] ERROR Invalid --port value: abc\n"));
  EXPECT_THAT(output, HasSubstr("] ERROR Invalid --port value: \n"));
  EXPECT_THAT(ReadFile(logFile), Not(HasSubstr("Invalid")));
  EXPECT_EQ(bridge.Stop().signal, SIGTERM);
}

TEST(ProgramStartupTest, SecondInstanceOnTheSamePortFailsAtBind) {
  const unsigned short port = FreePort();
  const BridgeOptions options{{"--no-daemon", "--port", std::to_string(port)}};
  BridgeProcess first(options);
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

}  // namespace
