// One text message of a control connection through ReplyText: the nesting
// limit, parsing, dispatch (a scan answers from a fixture registry) and the
// envelope. Every message must get one JSON object back, and nothing but
// running out of memory may escape.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "control/json_writer.h"
#include "control/nesting_limit.h"
#include "control/reply.h"
#include "fuzz/fuzz_check.h"
#include "tests/stand_in/registry_fixture.h"
#include "tests/stand_in/scoped_registry_source.h"

namespace {

stand_in::RegistrySnapshot FixtureRegistry() {
  stand_in::RegistrySnapshot snapshot;
  registry_fixture::AddUsbSerialPort(snapshot, 0x0403, 0x6001, "usbserial-A50285BI",
                                     {"A50285BI", "FTDI", "FT232R USB UART"});
  registry_fixture::AddUsbSerialPort(snapshot, 0x2341, 0x0043, "usbmodem14101", {});
  registry_fixture::AddSerialNode(snapshot, std::nullopt, "/dev/cu.Bluetooth-Incoming-Port",
                                  "Bluetooth-Incoming-Port");
  return snapshot;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Process-wide and never taken down: every input scans the same registry.
  static const stand_in::ScopedRegistrySource source(FixtureRegistry());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string message(reinterpret_cast<const char*>(data), size);
  const std::string reply = portable::ReplyText(message);

  const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
  FUZZ_CHECK(parsed.is_object());
  FUZZ_CHECK(parsed.contains("status"));

  // Replies are written by our own writer, which must agree with the
  // library's dump() on anything a reply may hold: the reply itself, the
  // request whose "id" it echoes, and raw bytes (as a string and as a key)
  // like those the parser's error messages quote, invalid UTF-8 included.
  const auto writer_agrees = [](const nlohmann::json& value) {
    std::string written;
    portable::AppendJson(value, written);
    return written == value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  FUZZ_CHECK(writer_agrees(parsed));
  FUZZ_CHECK(writer_agrees(nlohmann::json{{message, message}}));

  // A request that is one JSON object gets its "cmd" and "id" back unchanged.
  if (!portable::NestedDeeperThan(message, portable::kMaxRequestDepth)) {
    const nlohmann::json request = nlohmann::json::parse(message, nullptr, false);
    FUZZ_CHECK(writer_agrees(request));
    if (request.is_object() && parsed.value("code", "") != "BAD_JSON") {
      for (const char* key : {"cmd", "id"}) {
        FUZZ_CHECK(request.contains(key) == parsed.contains(key));
        if (request.contains(key)) FUZZ_CHECK(request[key] == parsed[key]);
      }
    }
  }
  return 0;
}
