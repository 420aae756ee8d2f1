/*
 * Checks portable::NestedDeeperThan, which tells whether a text's brackets nest deeper than a
 * limit. Each case gives a text, a limit and the expected answer, and one parameterized test runs
 * them all. The texts need not be valid JSON, since the cases include stray closers and a string
 * with no end.
 */
#include "control/nesting_limit.h"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr std::size_t kSixteenMiB = 16 * 1024 * 1024;

// `levels` arrays inside one another around `core`.
std::string Nested(std::size_t levels, const std::string& core = "") {
  return std::string(levels, '[') + core + std::string(levels, ']');
}

struct DepthCase {
  const char* name;
  std::string text;
  std::size_t limit;
  bool deeper;
};

class NestingLimitTest : public testing::TestWithParam<DepthCase> {};

TEST_P(NestingLimitTest, JudgesDepth) {
  const DepthCase& c = GetParam();
  // A case may hold 16 MiB of text, so a failure shows just its first 200 characters.
  EXPECT_EQ(portable::NestedDeeperThan(c.text, c.limit), c.deeper) << c.text.substr(0, 200);
}

// ObjectsAndArraysMix opens five levels, one over its limit of 4. In StrayClosersDoNotWrap the
// four closers must leave the depth at 0, so that the two openers reach 2; a count that sank to -4
// would end at -2 and miss it. The last case fills 16 MiB exactly: two bytes before the brackets
// and two after.
INSTANTIATE_TEST_SUITE_P(
    Cases, NestingLimitTest,
    testing::Values(
        DepthCase{"Empty", "", 0, false}, DepthCase{"Scalar", "42", 0, false},
        DepthCase{"OneLevelAtZero", "{}", 0, true},
        DepthCase{"AtLimit", Nested(portable::kMaxRequestDepth), portable::kMaxRequestDepth, false},
        DepthCase{"OneOverLimit", Nested(portable::kMaxRequestDepth + 1),
                  portable::kMaxRequestDepth, true},
        DepthCase{"RealRequest", R"({"cmd":"scan_com_ports","id":{"tag":[1,2]}})", 3, false},
        DepthCase{"ObjectsAndArraysMix", R"({"a":[{"b":[{}]}]})", 4, true},
        DepthCase{"SiblingsDoNotAdd", "[[],[],{},[[]]]", 3, false},
        DepthCase{"BracketsInString", R"(["[[[{{{"])", 1, false},
        DepthCase{"EscapedQuoteKeepsString", R"(["\"[[[{{{"])", 1, false},
        DepthCase{"EscapedBackslashEndsString", R"(["\\",[[]]])", 2, true},
        DepthCase{"ClosersInString", R"([["]]]]"]])", 1, true},
        DepthCase{"StrayClosersDoNotWrap", "]]]][[", 1, true},
        DepthCase{"UnterminatedString", R"(["[[[[)", 1, false},
        DepthCase{"SixteenMiBDeep", std::string(kSixteenMiB, '['), portable::kMaxRequestDepth,
                  true},
        DepthCase{"SixteenMiBOfBracketsInString", "[\"" + std::string(kSixteenMiB - 4, '[') + "\"]",
                  1, false}),
    [](const testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

}  // namespace
