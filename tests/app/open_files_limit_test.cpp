/*
 * Checks WantedSoftLimit on a table of soft and hard limits, in that order, and a system cap. The
 * result is the smaller of hard limit and cap, unless the soft limit is already higher: {256,
 * 4096} under 10240 gives 4096, but soft 20000 stays 20000.
 */
#include "app/open_files_limit.h"

#include <gtest/gtest.h>

namespace {

using app::kUnlimited;
using app::OpenFilesLimits;
using app::WantedSoftLimit;

TEST(OpenFilesLimitTest, SoftLimitGoesUpToTheHardOneWithinWhatTheSystemAllows) {
  struct Case {
    const char* name;
    OpenFilesLimits limits;
    std::uint64_t cap;
    std::uint64_t wanted;
  };
  const Case cases[] = {
      {"a Linux session", {1024, 524288}, kUnlimited, 524288},
      {"a launch agent by default", {256, kUnlimited}, 10240, 10240},
      {"the agent's own setting", {8192, kUnlimited}, 10240, 10240},
      {"hard below the cap", {256, 4096}, 10240, 4096},
      {"already at the hard limit", {4096, 4096}, kUnlimited, 4096},
      {"unlimited with no cap", {1024, kUnlimited}, kUnlimited, kUnlimited},
      // Never lowered, whatever the cap says.
      {"soft above the cap", {20000, kUnlimited}, 10240, 20000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WantedSoftLimit(c.limits, c.cap), c.wanted) << c.name;
  }
}

}  // namespace
