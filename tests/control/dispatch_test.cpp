/*
 * Checks how portable::Dispatch answers parsed commands and how the helpers shape a reply. The
 * dispatch tests create a FixtureRegistry first and use its read count to tell whether a command
 * led to a scan. Replies compared as text rely on the JSON library writing an object's keys in
 * sorted order.
 */
#include "control/dispatch.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/control/machines.h"

namespace {

using control_test::FixtureRegistry;
using nlohmann::json;

TEST(DispatchTest, UnknownCommandGetsItsErrorReplyWithoutAScan) {
  FixtureRegistry registry(control_test::OneCh340());
  EXPECT_EQ(portable::Dispatch(json::parse(R"({"cmd":"reboot","id":1})")).dump(),
            R"({"cmd":"reboot","code":"UNKNOWN_COMMAND","id":1,)"
            R"("message":"Unrecognized cmd: reboot","status":"error"})");
  EXPECT_EQ(
      portable::Dispatch(json::parse(R"({"cmd":""})")).dump(),
      R"({"cmd":"","code":"UNKNOWN_COMMAND","message":"Unrecognized cmd: ","status":"error"})");
  EXPECT_EQ(registry.reads(), 0);
}

// The reply quotes the JSON library's own text for reading the member as a
// string, byte for byte, and carries nothing of the request.
TEST(DispatchTest, FilterOfWrongTypeGetsBadJsonBeforeAnyScan) {
  FixtureRegistry registry(control_test::OneCh340());
  struct Case {
    const char* request;
    const char* member;
  };
  for (const Case& c : {
           Case{R"({"cmd":"scan_com_ports","vid":null,"id":1})", "vid"},
           Case{R"({"cmd":"scan_com_ports","vid":1234})", "vid"},
           Case{R"({"cmd":"scan_com_ports","vid":{}})", "vid"},
           Case{R"({"cmd":"scan_com_ports","vid":["1a86"]})", "vid"},
           Case{R"({"cmd":"scan_com_ports","vid":"1a86","pid":false})", "pid"},
           // The product filter is read even when there is no vendor filter.
           Case{R"({"cmd":"scan_com_ports","pid":29987})", "pid"},
       }) {
    const json request = json::parse(c.request);
    std::string libraryText;
    // Provokes the same failed conversion to get the expected text, so the test does not depend on
    // the library's wording.
    try {
      request.at(c.member).get<std::string>();
    } catch (const json::type_error& e) {
      libraryText = e.what();
    }
    // Empty would mean that the conversion did not throw and that there is no text to compare
    // with.
    ASSERT_FALSE(libraryText.empty()) << c.request;
    // Compares the whole object, so a "cmd" or "id" copied from the request would fail, as in the
    // first case with its id 1.
    EXPECT_EQ(portable::Dispatch(request),
              json({{"code", "BAD_JSON"}, {"message", libraryText}, {"status", "error"}}))
        << c.request;
  }
  EXPECT_EQ(registry.reads(), 0);
}

TEST(DispatchTest, EveryScanReadsTheRegistryAfresh) {
  FixtureRegistry registry(control_test::OneCh340());
  const json request = json::parse(R"({"cmd":"scan_com_ports"})");
  const json first = portable::Dispatch(request);
  const json second = portable::Dispatch(request);
  EXPECT_EQ(first.at("status"), "ok");
  EXPECT_EQ(first, second);
  // Equal replies could also come from a stored result; two reads for two requests rule that out.
  EXPECT_EQ(registry.reads(), 2);
}

TEST(EnvelopeTest, CopiesCmdAndIdOverTheReplysOwn) {
  // "cmd" and "id" are replaced, the id with its nested value intact, while the request's "status"
  // and "extra" are left behind.
  const json reply = portable::WithRequestEnvelope(
      json::parse(R"({"cmd":"old","id":0,"status":"ok"})"),
      json::parse(R"({"cmd":"new","id":{"n":[1]},"status":"mine","extra":1})"));
  EXPECT_EQ(reply.dump(), R"({"cmd":"new","id":{"n":[1]},"status":"ok"})");
}

TEST(EnvelopeTest, NonObjectRequestAddsNothing) {
  // Includes the bare string "cmd", which must not be taken for a member of that name.
  for (const char* request : {"null", "[1]", R"("cmd")", "3", "true"}) {
    EXPECT_EQ(portable::WithRequestEnvelope(json::parse(R"({"status":"ok"})"), json::parse(request))
                  .dump(),
              R"({"status":"ok"})")
        << request;
  }
}

TEST(ErrorResponseTest, EmptyObjectRequestGivesBareError) {
  // The request has neither "cmd" nor "id", so the reply must not gain them, not even as null.
  EXPECT_EQ(portable::ErrorResponse(json::object(), "BAD_JSON", "why").dump(),
            R"({"code":"BAD_JSON","message":"why","status":"error"})");
}

}  // namespace
