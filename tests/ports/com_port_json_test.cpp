/*
 * Checks how a port record becomes JSON: absent optional values turn into null, and texts pass
 * through unchanged. Results are mostly compared as dumped text. The library's default object type
 * keeps its keys sorted, so the expected strings list them alphabetically, not in the order of the
 * record's fields.
 */
#include "ports/com_port_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(ComPortJson, FreshRecordHasAllNineKeysWithNullsForAbsentValues) {
  // com, friendlyName and hardwareId are plain strings, so a fresh record gives "" for them, not
  // null.
  const nlohmann::json object = portable::ComPortToJson(ComPortInfo{});
  EXPECT_EQ(object.dump(),
            R"({"com":"","friendlyName":"","hardwareId":"","interface":null,"manufacturer":null,)"
            R"("pid":null,"product":null,"serialNumber":null,"vid":null})");
}

TEST(ComPortJson, PortWithoutUsbIdentityKeepsItsTexts) {
  ComPortInfo port;
  port.com = "/dev/cu.Bluetooth-Incoming-Port";
  port.friendlyName = "tty.Bluetooth-Incoming-Port";
  EXPECT_EQ(portable::ComPortToJson(port).dump(),
            R"({"com":"/dev/cu.Bluetooth-Incoming-Port","friendlyName":)"
            R"("tty.Bluetooth-Incoming-Port","hardwareId":"","interface":null,)"
            R"("manufacturer":null,"pid":null,"product":null,"serialNumber":null,"vid":null})");
}

TEST(ComPortJson, FullRecordKeepsTypesAndBytes) {
  ComPortInfo port;
  port.com = "/dev/cu.usbmodem1101";
  port.vid = "0a5c";
  port.pid = "E0FF";
  // Zero is a real interface number. Testing the number instead of the optional would turn it into
  // null.
  port.interface = 0;
  port.serialNumber = "00A1";
  // Has to be valid UTF-8, since dump() throws on other bytes by default.
  port.manufacturer = "Ünïcødé \xE2\x84\xA2 GmbH";
  port.product = " Board ";
  port.hardwareId = "hw";
  port.friendlyName = "tty.usbmodem1101";

  const nlohmann::json object = portable::ComPortToJson(port);
  // The object is const, and operator[] on a const object must not be asked for a missing key, so
  // its shape is checked before the values are read.
  ASSERT_TRUE(object.is_object());
  EXPECT_EQ(object.size(), 9u);
  ASSERT_TRUE(object["interface"].is_number_integer());
  EXPECT_EQ(object["interface"].get<std::int64_t>(), 0);
  ASSERT_TRUE(object["vid"].is_string());
  EXPECT_EQ(object["vid"].get<std::string>(), "0a5c");
  EXPECT_EQ(object["pid"].get<std::string>(), "E0FF");  // no case change
  EXPECT_EQ(object["manufacturer"].get<std::string>(), *port.manufacturer);
  EXPECT_EQ(object["product"].get<std::string>(), " Board ");  // no trimming
  EXPECT_EQ(object["hardwareId"].get<std::string>(), "hw");
  EXPECT_EQ(object.dump(),
            R"({"com":"/dev/cu.usbmodem1101","friendlyName":"tty.usbmodem1101","hardwareId":"hw",)"
            R"("interface":0,"manufacturer":")" +
                *port.manufacturer +
                R"(","pid":"E0FF","product":" Board ","serialNumber":"00A1","vid":"0a5c"})");
}

TEST(ComPortJson, InterfaceExtremesStayIntegers) {
  for (std::int32_t value : {INT32_MIN, -1, 1, INT32_MAX}) {
    ComPortInfo port;
    port.interface = value;
    const nlohmann::json object = portable::ComPortToJson(port);
    ASSERT_TRUE(object["interface"].is_number_integer()) << value;
    // Read back in 64 bits, so a value that had become unsigned would show: -1 would come back as
    // 4294967295.
    EXPECT_EQ(object["interface"].get<std::int64_t>(), value);
  }
}

}  // namespace
