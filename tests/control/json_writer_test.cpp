/*
 * Checks that portable::AppendJson writes the same bytes as nlohmann::json's own dump. A table of
 * values, extended with a string and a one-member object per control byte, goes through both
 * writers, and the two texts are compared. A last test checks that the writer appends to its
 * output string instead of replacing what it holds.
 */
#include "control/json_writer.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string LibraryText(const json& value) {
  // An indent of -1 gives compact text, and false keeps non-ASCII characters as raw UTF-8. The
  // replace handler puts U+FFFD where bytes are invalid; the default handler would throw on those
  // cases.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string WriterText(const json& value) {
  std::string out;
  portable::AppendJson(value, out);
  return out;
}

// Every byte below 0x20, and 0x7F, inside an otherwise plain string.
std::vector<json> EachControlByte() {
  std::vector<json> values;
  for (int byte = 0; byte < 0x20; ++byte) {
    // Adding a single char, not a C string, keeps byte 0: the first value is three bytes long.
    values.emplace_back(std::string("a") + static_cast<char>(byte) + "b");
  }
  // The literal is split because a hex escape takes in all hex digits that follow, so "\x7Fb"
  // would be one escape.
  values.emplace_back(std::string("a\x7F") + "b");
  return values;
}

std::vector<json> Cases() {
  std::vector<json> values = {
      json(),
      json(true),
      json(false),
      json(0),
      json(-1),
      json(42),
      json(std::numeric_limits<std::int64_t>::min()),
      json(std::numeric_limits<std::int64_t>::max()),
      json(std::uint64_t{0}),
      json(std::numeric_limits<std::uint64_t>::max()),
      json(0.0),
      json(-0.0),
      json(0.1),
      json(1e300),
      json(-2.5e-308),
      json(123456789.0),
      json(std::numeric_limits<double>::quiet_NaN()),
      json(std::numeric_limits<double>::infinity()),
      json(""),
      json("plain"),
      json("quote \" backslash \\ slash /"),
      json("\b\f\n\r\t"),
      json("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"),
      // Invalid UTF-8: a lone lead byte, a stray continuation byte, an
      // overlong form, a surrogate, a code point past U+10FFFF, a sequence
      // cut short at the end, and one cut short before an escape.
      json("last read: '\xC3'"),
      json("\x80"),
      json("\xC0\xAF"),
      json("\xED\xA0\x80"),
      json("\xF4\x90\x80\x80"),
      json("ab\xE2\x82"),
      json("\xE2\x82\n\"x"),
      json("\xFF\xFE"),
      json::array(),
      json::object(),
      json::binary({1, 2, 3}),
      json::binary({0xFF}, 7),
      json::array({1, "two", nullptr, json::array({3.5, false}), json::object()}),
      json::parse(R"({"z":1,"a":{"y":[1,2,{"b":null}],"x":"\u0001"},"m":[]})"),
      json{{"status", "OK"}, {"version", "1.2.3"}, {"id", 7}, {"cmd", "get_version"}},
      json{{"caf\xC3\xA9", 1}, {"\n", 2}, {"bad\xC3", 3}, {"", json::array({-0.0, 1e300})}},
  };
  for (json& value : EachControlByte()) {
    values.push_back(value);
    // The same string is used as a key too, so key escaping is compared as well.
    values.push_back(json{{value.get<std::string>(), value}});
  }
  return values;
}

TEST(JsonWriterTest, WritesWhatTheLibraryDumps) {
  for (const json& value : Cases()) {
    const std::string expected = LibraryText(value);
    EXPECT_EQ(WriterText(value), expected) << "library text: " << expected;
  }
}

TEST(JsonWriterTest, AppendsAfterWhatTheStringHolds) {
  std::string out = "prefix:";
  portable::AppendJson(json::array({1, "a\tb"}), out);
  EXPECT_EQ(out, R"(prefix:[1,"a\tb"])");
}

}  // namespace
