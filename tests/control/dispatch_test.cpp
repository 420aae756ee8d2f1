#include "control/dispatch.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/control/machines.h"

namespace {

using control_test::FixtureRegistry;
using nlohmann::json;

TEST(DispatchTest, UnknownCommandIsLeftToTheConnection) {
  FixtureRegistry registry(control_test::OneCh340());
  EXPECT_EQ(portable::Dispatch(json::parse(R"({"cmd":"reboot","id":1})")), std::nullopt);
  EXPECT_EQ(portable::Dispatch(json::parse(R"({"cmd":""})")), std::nullopt);
  EXPECT_EQ(registry.reads(), 0);
}

TEST(DispatchTest, FilterOfWrongTypeRaisesBeforeAnyScan) {
  FixtureRegistry registry(control_test::OneCh340());
  for (const char* request : {
           R"({"cmd":"scan_com_ports","vid":null})",
           R"({"cmd":"scan_com_ports","vid":1234})",
           R"({"cmd":"scan_com_ports","vid":{}})",
           R"({"cmd":"scan_com_ports","vid":["1a86"]})",
           R"({"cmd":"scan_com_ports","vid":"1a86","pid":false})",
           // The product filter is read even when there is no vendor filter.
           R"({"cmd":"scan_com_ports","pid":29987})",
       }) {
    EXPECT_THROW(portable::Dispatch(json::parse(request)), json::type_error) << request;
  }
  EXPECT_EQ(registry.reads(), 0);
}

TEST(DispatchTest, EveryScanReadsTheRegistryAfresh) {
  FixtureRegistry registry(control_test::OneCh340());
  const json request = json::parse(R"({"cmd":"scan_com_ports"})");
  const auto first = portable::Dispatch(request);
  const auto second = portable::Dispatch(request);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(registry.reads(), 2);
}

TEST(EnvelopeTest, CopiesCmdAndIdOverTheReplysOwn) {
  const json reply = portable::WithRequestEnvelope(
      json::parse(R"({"cmd":"old","id":0,"status":"ok"})"),
      json::parse(R"({"cmd":"new","id":{"n":[1]},"status":"mine","extra":1})"));
  EXPECT_EQ(reply.dump(), R"({"cmd":"new","id":{"n":[1]},"status":"ok"})");
}

TEST(EnvelopeTest, NonObjectRequestAddsNothing) {
  for (const char* request : {"null", "[1]", R"("cmd")", "3", "true"}) {
    EXPECT_EQ(portable::WithRequestEnvelope(json::parse(R"({"status":"ok"})"), json::parse(request))
                  .dump(),
              R"({"status":"ok"})")
        << request;
  }
}

TEST(ErrorResponseTest, EmptyObjectRequestGivesBareError) {
  EXPECT_EQ(portable::ErrorResponse(json::object(), "BAD_JSON", "why").dump(),
            R"({"code":"BAD_JSON","message":"why","status":"error"})");
}

}  // namespace
