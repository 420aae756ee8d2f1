/*
 * Checks how app::ScanCommandLine turns program arguments into a port, a daemon switch and a list
 * of rejected port values. Each table row becomes a test of its own, whose body builds an argument
 * array from the row, scans it once and compares all three results. Rows without a usable port
 * expect 5999.
 */
#include "app/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Case {
  // Becomes part of the test's name, so it must be unique and hold just letters, digits or
  // underscores.
  const char* name;
  std::vector<std::string> args;  // after the program name
  unsigned short port;
  bool noDaemon;
  // The rejected texts exactly as given, spaces and empty strings included, in argument order.
  std::vector<std::string> invalid;
};

// The first valid port ends the port scan: "--port=x --port y --port=7" rejects x and y, then
// settles on 7. A bare "--port" takes the next argument whatever it looks like, yet "--no-daemon"
// still counts as the switch there.
const Case kCases[] = {
    {"NoArguments", {}, 5999, false, {}},
    {"SeparateValue", {"--port", "443"}, 443, false, {}},
    {"JoinedValue", {"--port=443"}, 443, false, {}},
    {"PlusSign", {"--port", "+443"}, 443, false, {}},
    {"LeadingSpace", {"--port= 443"}, 443, false, {}},
    {"LeadingZeros", {"--port", "0080"}, 80, false, {}},
    {"Bounds", {"--port", "65535"}, 65535, false, {}},
    {"LowestPort", {"--port=1"}, 1, false, {}},
    {"Zero", {"--port", "0"}, 5999, false, {"0"}},
    {"TooLarge", {"--port", "65536"}, 5999, false, {"65536"}},
    {"FarTooLarge",
     {"--port", "99999999999999999999999"},
     5999,
     false,
     {"99999999999999999999999"}},
    {"Negative", {"--port", "-5"}, 5999, false, {"-5"}},
    {"TrailingGarbage", {"--port", "80x"}, 5999, false, {"80x"}},
    {"TrailingSpace", {"--port", "80 "}, 5999, false, {"80 "}},
    {"NotANumber", {"--port", "abc"}, 5999, false, {"abc"}},
    {"SignOnly", {"--port", "+"}, 5999, false, {"+"}},
    {"EmptyJoined", {"--port="}, 5999, false, {""}},
    {"EmptySeparate", {"--port", ""}, 5999, false, {""}},
    {"FirstValidWins", {"--port", "81", "--port", "82"}, 81, false, {}},
    {"InvalidThenValid", {"--port", "abc", "--port=82"}, 82, false, {"abc"}},
    {"LaterInvalidNotReported", {"--port", "81", "--port", "abc"}, 81, false, {}},
    {"InvalidValuesInOrder", {"--port=x", "--port", "y", "--port=7"}, 7, false, {"x", "y"}},
    {"PortLastIgnored", {"--port"}, 5999, false, {}},
    {"ValueIsNotAnOption", {"--port", "--port=81"}, 5999, false, {"--port=81"}},
    {"NoDaemon", {"--no-daemon"}, 5999, true, {}},
    {"NoDaemonAnywhere", {"--port", "81", "--no-daemon"}, 81, true, {}},
    {"NoDaemonAsPortValue", {"--port", "--no-daemon"}, 5999, true, {"--no-daemon"}},
    {"NoDaemonAfterScanEnded", {"--port=81", "--port", "--no-daemon"}, 81, true, {}},
    {"NoDaemonPrefixOnly", {"--no-daemonic", "--no-daemon=1"}, 5999, false, {}},
    {"CaseMatters", {"--PORT", "81", "--Port=82", "--NO-DAEMON"}, 5999, false, {}},
    {"OtherArgumentsIgnored", {"-p", "81", "port=82", "--portx=83"}, 5999, false, {}},
};

class ScanCommandLineTest : public testing::TestWithParam<Case> {};

TEST_P(ScanCommandLineTest, ReadsPortSwitchAndInvalidValues) {
  const Case& c = GetParam();
  std::vector<const char*> argv{"RigvaneBridge"};
  // By reference, because argv keeps pointers into these strings; a copy would leave them
  // dangling.
  for (const std::string& arg : c.args) {
    argv.push_back(arg.c_str());
  }
  // Ends the array with null as main's argv does; the count passed below leaves it out, so "--port
  // 443" gives 3.
  argv.push_back(nullptr);

  const app::CommandLine result =
      app::ScanCommandLine(static_cast<int>(argv.size() - 1), argv.data());

  EXPECT_EQ(result.port, c.port);
  EXPECT_EQ(result.noDaemon, c.noDaemon);
  EXPECT_EQ(result.invalidPortValues, c.invalid);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanCommandLineTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
