// One text message of a serial connection through the relay core: the
// shared envelope (nesting limit, parsing, error replies), the command
// table and each command's fields, before and after a port is open. Every
// message must get exactly one JSON object back (a credit none), nothing
// else may reach the page, and nothing but running out of memory may escape.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/nesting_limit.h"
#include "fuzz/fuzz_check.h"
#include "serial/relay_core.h"

namespace {

// Opens every port it is asked for; the lines answer and the device takes
// all it is given.
class Actions : public serial::RelayActions {
 public:
  void ReadPage(std::size_t) override { reading = true; }
  void WritePage(bool text, std::string_view payload) override {
    FUZZ_CHECK(text);
    written.emplace_back(payload);
    writing = true;
  }
  void ClosePage(std::uint16_t, std::string_view) override { closed = true; }
  void ReadDevice(std::size_t) override {}
  void WriteDevice(std::string_view bytes) override { pendingWrite = bytes.size(); }
  std::optional<serial::RequestError> OpenPort(const serial::OpenRequest&) override {
    return std::nullopt;
  }
  int ChangeSignals(const serial_line::SignalChange&) override { return 0; }
  int ReadSignals(serial_line::InputSignals&) override { return 0; }
  int FlushPort(bool, bool) override { return 0; }
  void ReleasePort(const serial::PortClosedRecord&) override {}

  bool reading = false;
  bool writing = false;
  bool closed = false;
  std::size_t pendingWrite = 0;
  std::vector<std::string> written;
};

// Runs `message` through `core` and returns the replies it gave.
std::vector<std::string> Replies(serial::RelayCore& core, Actions& actions,
                                 std::string_view message) {
  actions.written.clear();
  FUZZ_CHECK(actions.reading);
  actions.reading = false;
  core.PageRead(message, true, true);
  while (actions.writing) {
    actions.writing = false;
    core.PageWritten(true);
  }
  return actions.written;
}

void CheckReply(const std::string& reply, std::string_view message) {
  const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
  FUZZ_CHECK(parsed.is_object());
  FUZZ_CHECK(parsed.contains("status"));
  if (portable::NestedDeeperThan(message, portable::kMaxRequestDepth)) return;
  const nlohmann::json request = nlohmann::json::parse(message, nullptr, false);
  if (request.is_object() && parsed.value("code", "") != "BAD_JSON") {
    for (const char* key : {"cmd", "id"}) {
      FUZZ_CHECK(request.contains(key) == parsed.contains(key));
      if (request.contains(key)) FUZZ_CHECK(request[key] == parsed[key]);
    }
  }
}

}  // namespace

// The port is played by Actions: nothing to set up.
extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  if (message.size() > serial::kMaxCommandBytes) return 0;
  // The same message before a port is open, and after.
  Actions actions;
  serial::RelayCore core(actions);
  core.Start();
  for (int round = 0; round < 2; ++round) {
    const std::vector<std::string> replies = Replies(core, actions, message);
    const nlohmann::json request = nlohmann::json::parse(message, nullptr, false);
    const bool credit = core.port() == serial::PortState::kOpen && request.is_object() &&
                        request.value("cmd", nlohmann::json()) == "credit";
    if (!credit) {
      FUZZ_CHECK(replies.size() == 1);
      CheckReply(replies[0], message);
    }
    FUZZ_CHECK(!actions.closed);
    if (core.port() != serial::PortState::kOpen) {
      Replies(core, actions, R"({"cmd":"open","com":"/dev/ttyUSB0","baudRate":9600})");
      FUZZ_CHECK(core.port() == serial::PortState::kOpen);
    }
  }
  return 0;
}
