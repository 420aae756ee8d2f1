#include "app/log_destination.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/bridge_process.h"

namespace {

TEST(LogFilePathTest, FollowsHome) {
  struct Case {
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/Users/ann", "/Users/ann/Library/Logs/RigvaneBridge.log"},
      {"/Users/ann/", "/Users/ann/Library/Logs/RigvaneBridge.log"},
      {"", "Library/Logs/RigvaneBridge.log"},
      {"/", "/Library/Logs/RigvaneBridge.log"},
      {"relative/home", "relative/home/Library/Logs/RigvaneBridge.log"},
      {"/with space/%s", "/with space/%s/Library/Logs/RigvaneBridge.log"},
  };
  for (const Case& c : cases) {
    const auto path = app::LogFilePath(c.home);
    ASSERT_TRUE(path.has_value()) << c.home;
    EXPECT_EQ(path->string(), c.expected) << c.home;
  }
}

TEST(LogFilePathTest, UnsetHomeKeepsTheLogWhereItIs) {
  EXPECT_FALSE(app::LogFilePath(nullptr).has_value());
}

// The redirection changes this process's standard output for good, so each
// case runs in a child process of its own.
class RedirectStandardOutputDeathTest : public testing::Test {
 protected:
  void SetUp() override {  // Forked, not re-run: the child must see the same temporary directory.
    GTEST_FLAG_SET(death_test_style, "fast");
  }
  test_support::TempDir dir_;
};

TEST_F(RedirectStandardOutputDeathTest, CreatesDirectoriesAppendsAndEmptiesOnlyWhenAsked) {
  const auto logFile = dir_.path() / "home/Library/Logs/RigvaneBridge.log";
  const auto writeThrough = [&](const char* text, bool empty) {
    EXPECT_EXIT(
        {
          app::RedirectStandardOutput(logFile);
          if (empty) {
            app::EmptyStandardOutput();
          }
          std::fputs(text, stdout);
          std::fflush(stdout);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
  };

  writeThrough("first run\n", false);  // no directories yet
  EXPECT_EQ(test_support::ReadFile(logFile), "first run\n");

  // Another instance's records stay whole until this one empties the file.
  writeThrough("failed start\n", false);
  EXPECT_EQ(test_support::ReadFile(logFile), "first run\nfailed start\n");

  test_support::WriteFile(logFile, std::string(1000, 'j') + "\n");
  writeThrough("second\n", true);
  EXPECT_EQ(test_support::ReadFile(logFile), "second\n");
}

TEST_F(RedirectStandardOutputDeathTest, FallsBackToDevNullWhenTheFileCannotBeMade) {
  // A plain file where a directory should be: neither the directories nor
  // the log file can be made.
  test_support::WriteFile(dir_.path() / "home", "not a directory");
  const auto logFile = *app::LogFilePath((dir_.path() / "home").c_str());

  EXPECT_EXIT(
      {
        app::RedirectStandardOutput(logFile);
        struct stat out {};
        struct stat null {};
        const bool toNull = ::fstat(1, &out) == 0 && ::stat("/dev/null", &null) == 0 &&
                            out.st_rdev == null.st_rdev && S_ISCHR(out.st_mode);
        std::fputs("lost\n", stdout);
        std::fflush(stdout);
        std::_Exit(toNull ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(test_support::ReadFile(dir_.path() / "home"), "not a directory");
}

}  // namespace
