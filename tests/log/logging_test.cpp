/*
 * Checks the log writer, the time stamp formatter and the text made from an exception. Log records
 * are read back by capturing standard output around the calls; the stamp is checked for its shape
 * only, then cut off, and the rest is compared exactly. Stamps with known values are tested apart,
 * through the formatter and under a fixed time zone.
 */
#include "log/logging.h"

#include <stdlib.h>
#include <time.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>

#include "tests/support/stdout_capture.h"

namespace {

// "[HH:MM:SS.mmm] " with digits where they belong.
bool HasStampPrefix(const std::string& line) {
  // Fifteen characters, the same number the tests cut off with substr(15); a change of the stamp
  // has to be made in both places.
  const std::string shape = "[dd:dd:dd.ddd] ";
  // Keeps line[i] below within the string.
  if (line.size() < shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // isdigit is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// The level is padded to five characters and followed by one space: INFO gets two spaces, ERROR
// one, an empty level six, and VERBOSE is kept whole with one. Percent signs are copied, not taken
// as a format, and a NUL ends the message.
TEST(LogTest, WritesOneRecordPerCall) {
  struct Case {
    const char* level;
    std::string message;
    std::string expected;  // the record after its time stamp
  };
  const Case cases[] = {
      {"INFO", "hello", "INFO  hello\n"},
      {"WARN", "careful", "WARN  careful\n"},
      {"ERROR", "broken", "ERROR broken\n"},
      {"VERBOSE", "long level", "VERBOSE long level\n"},
      {"", "no level", "      no level\n"},
      {"INFO", "", "INFO  \n"},
      {"INFO", "100% %s %d %n", "INFO  100% %s %d %n\n"},
      {"INFO", "two\nlines", "INFO  two\nlines\n"},
      {"INFO", std::string("cut\0here", 8), "INFO  cut\n"},
  };
  for (const Case& c : cases) {
    test_support::StdoutCapture capture;
    logging::Log(c.level, c.message);
    const std::string out = capture.Finish();
    // Must stop the test on failure, because substr(15) throws when the record is shorter than
    // that.
    ASSERT_TRUE(HasStampPrefix(out)) << out;
    EXPECT_EQ(out.substr(15), c.expected);
  }
}

// The formatted time depends on the time zone of the whole process, so each test runs under UTC
// and the previous setting is put back afterwards.
class FormatTimestampTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied at once, since the pointer from getenv may not survive the setenv below. An empty
    // optional records that TZ was unset, which is not the same as set to nothing.
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (savedTz_) {
      ::setenv("TZ", savedTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> savedTz_;
};

TEST_F(FormatTimestampTest, TimeOfDayWithPaddedMilliseconds) {
  using std::chrono::microseconds;
  struct Case {
    long long micros;  // since the epoch
    const char* expected;
  };
  // Whole days drop out: the last value is 365 days plus 45296.12 seconds, and 45296 = 12 * 3600 +
  // 34 * 60 + 56.
  const Case cases[] = {
      {0, "00:00:00.000"},
      {7000, "00:00:00.007"},
      {1007999, "00:00:01.007"},  // truncated, not rounded
      {3723045000, "01:02:03.045"},
      {86399999000, "23:59:59.999"},
      {86400000000 * 365 + 45296120000, "12:34:56.120"},
  };
  for (const Case& c : cases) {
    const std::chrono::system_clock::time_point when{microseconds(c.micros)};
    EXPECT_EQ(logging::FormatTimestamp(when), c.expected) << c.micros;
  }
}

TEST(LogTest, RecordsFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  // Makes each record longer than 300 bytes, so that one written in pieces would be open to text
  // from other threads.
  const std::string padding(300, 'x');
  test_support::StdoutCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the other captures outlive the threads,
    // which are joined below.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRecords; ++r) {
        logging::Log("INFO", std::to_string(t) + "/" + std::to_string(r) + " " + padding);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::string out = capture.Finish();

  std::set<std::string> seen;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(HasStampPrefix(line)) << line;
    const std::string rest = line.substr(15);
    ASSERT_EQ(rest.substr(0, 6), "INFO  ") << line;
    // The search starts behind the six characters of the padded level. In "INFO  3/17 xxx" it
    // finds offset 10, so the id is the four characters from 6 on.
    const std::size_t space = rest.find(' ', 6);
    ASSERT_NE(space, std::string::npos) << line;
    ASSERT_EQ(rest.substr(space + 1), padding) << line;
    EXPECT_TRUE(seen.insert(rest.substr(6, space - 6)).second) << "twice: " << line;
  }
  // With duplicates ruled out above, 1600 distinct ids mean that no record was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace

struct ErrorTextCase {
  const char* name;
  std::function<void()> raise;
  std::string expected;
};

TEST(ErrorTextTest, ShowsOperationAndMessageOnly) {
  const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category());
  // For a system_error, Boost's what() can add the code and source location in brackets, and these
  // must not appear. Brackets that belong to a plain exception's own text stay.
  const ErrorTextCase cases[] = {
      {"plain exception", [] { throw std::runtime_error("out of luck [x:1]"); },
       "out of luck [x:1]"},
      {"system error with operation",
       [&] { throw boost::system::system_error(refused, "connect"); },
       "connect: " + refused.message()},
      {"system error alone", [&] { throw boost::system::system_error(refused); },
       refused.message()},
      {"library error with its source location",
       [] {
         // Static because the error code keeps a pointer to the location, which must still be
         // valid after the lambda has been left by the throw.
         static constexpr boost::source_location here("file.cpp", 7, "f");
         throw boost::system::system_error(
             boost::system::error_code(EADDRINUSE, boost::system::system_category(), &here),
             "bind");
       },
       "bind: " +
           boost::system::error_code(EADDRINUSE, boost::system::system_category()).message()},
  };
  for (const ErrorTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      FAIL() << "nothing raised";
    } catch (const std::exception& e) {
      EXPECT_EQ(logging::ErrorText(e), c.expected);
    }
  }
}
