/*
 * Checks the exact reply text that portable::ReplyText gives for a request text. Each case pairs a
 * request with its reply and with a fixture machine whose serial ports a scan will find. Small
 * builders put together the expected replies, so that a case spells out little more than what is
 * special to it. A separate test sends bytes that are not UTF-8 and checks just the reply's code,
 * not its wording.
 */
#include "control/reply.h"

#include <cstddef>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/nesting_limit.h"
#include "tests/control/machines.h"
#include "version/version.h"

namespace {

using control_test::FixtureRegistry;

enum class Machine { kNoPorts, kOneCh340 };

// `machine` comes last and has a default, so a case names it only when it needs the registry
// without ports.
struct ReplyCase {
  const char* name;
  std::string request;
  std::string reply;
  Machine machine = Machine::kOneCh340;
};

// An "INVALID_ARGS" reply; `cmd` and `id` are the envelope members with
// their trailing comma, or empty.
std::string InvalidArgs(const std::string& cmd = "", const std::string& id = "") {
  // Replies are compared as text, so the order of members counts. They stand in alphabetical order
  // (cmd, code, id, message, status), which is why `cmd` and `id` go in at two different places.
  return "{" + cmd + R"("code":"INVALID_ARGS",)" + id +
         R"("message":"Message must be a JSON object with a string 'cmd' field.","status":"error"})";
}
// A std::string, so that the raw literals in the scan cases can be joined to it with +.
const std::string kPort = control_test::kCh340Port;

// `id` is the whole member with its trailing comma, such as "id":1, or empty when the request had
// none.
std::string Version(const std::string& id) {
  return R"({"audio":false,"cmd":"get_version",)" + id + R"("status":"ok","version":")" +
         version::kVersion + "\"}";
}

// `message` goes between the quotes as it is, so it must hold nothing that JSON would escape.
std::string BadJson(const std::string& message) {
  return R"({"code":"BAD_JSON","message":")" + message + R"(","status":"error"})";
}

// The library's own text for a message it cannot parse; its wording differs
// between releases, and the reply must carry whatever it says.
std::string ParseError(const std::string& text) {
  try {
    // parse is expected to throw while the failure message is still being built, so no failure is
    // recorded and the catch supplies the text. If parse returns, the failure is recorded and the
    // empty string below is returned.
    ADD_FAILURE() << "parsed: " << nlohmann::json::parse(text).dump();
  } catch (const nlohmann::json::parse_error& e) {
    return BadJson(e.what());
  }
  return "";
}

// A filter of the wrong type is answered with BAD_JSON and the library's type error, not with
// INVALID_ARGS.
std::string TypeError(const std::string& type) {
  return BadJson("[json.exception.type_error.302] type must be string, but is " + type);
}

std::string Nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The request's object counts as one level, so its "id" may hold one fewer.
const std::size_t kIdLevels = portable::kMaxRequestDepth - 1;
// Built from kIdLevels, so it must stay below it: globals in one file are initialized in the order
// they are defined.
const std::string kDeepestId = Nested(kIdLevels);
// The 64 is written out here, while kIdLevels follows portable::kMaxRequestDepth. If the limit and
// the reply's wording change, this text must be changed by hand.
const std::string kTooDeep = BadJson("Request nested deeper than 64 levels");

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's contents.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTest, RepliesExactly) {
  const ReplyCase& c = GetParam();
  // Must outlive the ReplyText call, because a scan reads its ports from this registry.
  FixtureRegistry registry(c.machine == Machine::kNoPorts ? control_test::NoPorts()
                                                          : control_test::OneCh340());
  EXPECT_EQ(portable::ReplyText(c.request), c.reply);
}

// ScanUpperCaseVendor asks for 1A86 and gets the adapter listed as 1a86, so the vendor filter
// ignores case. A request with a bad cmd still gets its cmd and id echoed, while an array has
// neither to echo.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, ReplyTest,
    testing::Values(
        ReplyCase{"VersionWithId", R"({"cmd":"get_version","id":1})", Version(R"("id":1,)")},
        ReplyCase{"VersionWithoutId", R"({"cmd":"get_version"})", Version("")},
        ReplyCase{"ScanNoPorts", R"({"id":"r7","cmd":"scan_com_ports"})",
                  R"({"cmd":"scan_com_ports","id":"r7","ports":[],"status":"ok"})",
                  Machine::kNoPorts},
        ReplyCase{"ScanUpperCaseVendor", R"({"cmd":"scan_com_ports","vid":"1A86","id":2})",
                  R"({"cmd":"scan_com_ports","id":2,"ports":[)" + kPort + R"(],"status":"ok"})"},
        ReplyCase{"UnknownCommand", R"({"cmd":"reboot","id":9})",
                  R"({"cmd":"reboot","code":"UNKNOWN_COMMAND","id":9,)"
                  R"("message":"Unrecognized cmd: reboot","status":"error"})"},
        ReplyCase{"NumericCmd", R"({"cmd":7,"id":3})", InvalidArgs(R"("cmd":7,)", R"("id":3,)")},
        ReplyCase{"NoCmd", R"({"id":"x"})", InvalidArgs("", R"("id":"x",)")},
        ReplyCase{"Array", "[1,2,3]", InvalidArgs()},
        ReplyCase{"NumericVendor", R"({"cmd":"scan_com_ports","vid":1234,"id":5})",
                  TypeError("number")},
        ReplyCase{"Truncated", R"({"cmd":)", ParseError(R"({"cmd":)")}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// The id must come back with its type and value kept. 18446744073709551615 is the largest 64-bit
// unsigned number and would not fit a signed one. The object id is sent with z before a and comes
// back sorted. DeepestAllowed has 63 levels of arrays inside the request's object, 64 in all,
// which is just within the limit.
INSTANTIATE_TEST_SUITE_P(
    IdOfEveryType, ReplyTest,
    testing::Values(
        ReplyCase{"String", R"({"id":"a\"b","cmd":"get_version"})", Version(R"("id":"a\"b",)")},
        ReplyCase{"Integer", R"({"cmd":"get_version","id":-42})", Version(R"("id":-42,)")},
        ReplyCase{"LargeUnsigned", R"({"cmd":"get_version","id":18446744073709551615})",
                  Version(R"("id":18446744073709551615,)")},
        ReplyCase{"Float", R"({"cmd":"get_version","id":1.5})", Version(R"("id":1.5,)")},
        ReplyCase{"Object", R"({"cmd":"get_version","id":{"z":[1,{"y":null}],"a":"b"}})",
                  Version(R"("id":{"a":"b","z":[1,{"y":null}]},)")},
        ReplyCase{"Array", R"({"cmd":"get_version","id":[3,"two",[]]})",
                  Version(R"("id":[3,"two",[]],)")},
        ReplyCase{"True", R"({"cmd":"get_version","id":true})", Version(R"("id":true,)")},
        ReplyCase{"False", R"({"cmd":"get_version","id":false})", Version(R"("id":false,)")},
        ReplyCase{"Null", R"({"cmd":"get_version","id":null})", Version(R"("id":null,)")},
        ReplyCase{"DeepestAllowed", R"({"cmd":"get_version","id":)" + kDeepestId + "}",
                  Version(R"("id":)" + kDeepestId + ",")}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    InvalidRequests, ReplyTest,
    testing::Values(
        ReplyCase{"NullCmd", R"({"cmd":null,"id":1})", InvalidArgs(R"("cmd":null,)", R"("id":1,)")},
        ReplyCase{"ObjectCmd", R"({"cmd":{"name":"get_version"}})",
                  InvalidArgs(R"("cmd":{"name":"get_version"},)")},
        ReplyCase{"JsonNull", "null", InvalidArgs()},
        ReplyCase{"JsonString", R"("get_version")", InvalidArgs()},
        ReplyCase{"JsonNumber", "12", InvalidArgs()},
        ReplyCase{"ArrayOfRequest", R"([{"cmd":"get_version","id":1}])", InvalidArgs()},
        ReplyCase{"CaseDiffers", R"({"cmd":"Get_Version"})",
                  R"({"cmd":"Get_Version","code":"UNKNOWN_COMMAND",)"
                  R"("message":"Unrecognized cmd: Get_Version","status":"error"})"},
        ReplyCase{"TrailingSpace", R"({"cmd":"get_version ","id":"s"})",
                  R"({"cmd":"get_version ","code":"UNKNOWN_COMMAND","id":"s",)"
                  R"("message":"Unrecognized cmd: get_version ","status":"error"})"},
        ReplyCase{"NonAsciiCmdRawUtf8", R"({"cmd":"\u00dcber\u00e4","id":1})",
                  "{\"cmd\":\"\xC3\x9C"
                  "ber\xC3\xA4\",\"code\":\"UNKNOWN_COMMAND\",\"id\":1,"
                  "\"message\":\"Unrecognized cmd: \xC3\x9C"
                  "ber\xC3\xA4\","
                  "\"status\":\"error\"}"},
        ReplyCase{"EmptyMessage", "", ParseError("")},
        ReplyCase{"OpeningBrace", "{", ParseError("{")},
        ReplyCase{"TrailingText", R"({"cmd":"get_version"} {})",
                  ParseError(R"({"cmd":"get_version"} {})")},
        ReplyCase{"OneLevelTooDeep", R"({"cmd":"get_version","id":)" + Nested(kIdLevels + 1) + "}",
                  kTooDeep},
        ReplyCase{"SixteenMiBDeep", R"({"cmd":"x","id":)" + Nested(8 * 1024 * 1024 - 10) + "}",
                  kTooDeep},
        ReplyCase{"DeepButUnbalanced", std::string(16 * 1024 * 1024, '['), kTooDeep}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// An empty vid means no filter, but a null one is a type error. The number 29987 is 0x7523, the
// adapter's own product id, and is still refused because it is not a string. A pid takes effect
// only together with a vid: ffff alone matches no port here, yet the adapter is listed. The
// version command does not look at vid or pid, so their wrong types do no harm there.
INSTANTIATE_TEST_SUITE_P(
    ScanFilters, ReplyTest,
    testing::Values(
        ReplyCase{"NullVendor", R"({"cmd":"scan_com_ports","vid":null,"id":1})", TypeError("null")},
        ReplyCase{"ObjectVendor", R"({"cmd":"scan_com_ports","vid":{"v":"1a86"}})",
                  TypeError("object")},
        ReplyCase{"NumericProduct", R"({"cmd":"scan_com_ports","vid":"1a86","pid":29987})",
                  TypeError("number")},
        ReplyCase{"EmptyVendorIsNoFilter", R"({"cmd":"scan_com_ports","vid":""})",
                  R"({"cmd":"scan_com_ports","ports":[)" + kPort + R"(],"status":"ok"})"},
        ReplyCase{"ProductWithoutVendorIgnored", R"({"cmd":"scan_com_ports","pid":"ffff"})",
                  R"({"cmd":"scan_com_ports","ports":[)" + kPort + R"(],"status":"ok"})"},
        ReplyCase{"OtherVendor", R"({"cmd":"scan_com_ports","vid":"0403","id":null})",
                  R"({"cmd":"scan_com_ports","id":null,"ports":[],"status":"ok"})"},
        ReplyCase{"VersionIgnoresOtherMembers",
                  R"({"vid":7,"pid":null,"status":"no","version":"9","cmd":"get_version","x":[]})",
                  Version("")}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// The library's parse errors quote the bytes they stopped at; bytes that are
// not UTF-8 must not stop the reply from being written.
TEST(ReplyTextTest, MessagesThatAreNotUtf8GetBadJson) {
  // The list holds C strings, so a message with a zero byte in it would be cut off there.
  for (const std::string message :
       {"\xFF", "{\"cmd\":\"get_version\",\xFF\xFE}", "{\"cmd\":\"\xC3\"}", "[\"\xE2\x82\"]"}) {
    SCOPED_TRACE(testing::PrintToString(message));
    std::string text;
    ASSERT_NO_THROW(text = portable::ReplyText(message));
    // With exceptions turned off, a reply that is not JSON becomes a discarded value, which fails
    // the is_object check below and prints the text.
    const nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << text;
    // The empty default makes a missing code fail as a mismatch instead of throwing.
    EXPECT_EQ(reply.value("code", ""), "BAD_JSON");
  }
}

}  // namespace
