#include "control/dispatch.h"

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "control/json_teardown.h"
#include "control/request.h"
#include "ports/com_port_json.h"
#include "ports/com_port_scanner.h"
#include "version/version.h"

namespace portable {

namespace {

// Looked up in every request; as strings they are compared without a
// length count of a C string at every step of the map's search.
const std::string kCmdKey = "cmd";
const std::string kIdKey = "id";
const std::string kVendorKey = "vid";
const std::string kProductKey = "pid";

// Copies "cmd" and "id" from a request that is kept.
nlohmann::json CopyEnvelope(nlohmann::json reply, const nlohmann::json& request) {
  if (request.is_object()) {
    for (const std::string* key : {&kCmdKey, &kIdKey}) {
      if (const auto field = request.find(*key); field != request.end()) {
        reply[*key] = *field;
      }
    }
  }
  return reply;
}

// Moves "cmd" and "id" from a request that is given up, an object.
nlohmann::json MoveEnvelope(nlohmann::json reply, nlohmann::json& request) {
  for (const std::string* key : {&kCmdKey, &kIdKey}) {
    if (const auto field = request.find(*key); field != request.end()) {
      reply[*key] = std::move(*field);
    }
  }
  return reply;
}

// A filter member that is there but not a string. The reply carries the
// JSON library's text for reading such a value as a string, as it always
// has, and nothing of the request.
nlohmann::json NotAString(const nlohmann::json& value) {
  return ErrorResponse(nlohmann::json::object(), "BAD_JSON",
                       std::string("[json.exception.type_error.302] type must be string, but is ") +
                           value.type_name());
}

nlohmann::json ScanComPorts(nlohmann::json& request) {
  // Both filters are checked before the scan, so that a filter of the wrong
  // type fails the request without touching the registry. Absent is empty.
  std::string filters[2];
  const std::string* const keys[2] = {&kVendorKey, &kProductKey};
  for (int i = 0; i < 2; ++i) {
    const auto member = request.find(*keys[i]);
    if (member == request.end()) {
      continue;
    }
    if (!member->is_string()) {
      return NotAString(*member);
    }
    filters[i] = member->get_ref<const std::string&>();
  }

  nlohmann::json ports = nlohmann::json::array();
  for (const ComPortInfo& port : ComPortScanner::Scan(filters[0], filters[1])) {
    ports.push_back(ComPortToJson(port));
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["status"] = "ok";
  reply["ports"] = std::move(ports);
  return MoveEnvelope(std::move(reply), request);
}

// The same for every request, so it is built once and copied, which costs
// far less than looking up and inserting each member anew.
const nlohmann::json& VersionReply() {
  static const nlohmann::json reply = [] {
    nlohmann::json members = nlohmann::json::object();
    members["status"] = "ok";
    members["version"] = version::kVersion;
    // The bridge offers serial ports only.
    members["audio"] = false;
    return members;
  }();
  return reply;
}

}  // namespace

nlohmann::json Dispatch(nlohmann::json request) {
  const EmptiedOnExit emptied(request);
  // find() gives end() for anything but an object.
  const auto cmd = request.find(kCmdKey);
  if (cmd == request.end() || !cmd->is_string()) {
    return NotARequest(request);
  }

  // Compared as views: lengths first, no length count of a C string.
  const std::string_view name = cmd->get_ref<const std::string&>();
  if (name == "scan_com_ports") {
    return ScanComPorts(request);
  }
  if (name == "get_version") {
    return MoveEnvelope(VersionReply(), request);
  }
  return UnknownCommand(request);
}

nlohmann::json ErrorResponse(const nlohmann::json& request, const std::string& code,
                             const std::string& message) {
  nlohmann::json reply = nlohmann::json::object();
  reply["status"] = "error";
  reply["code"] = code;
  reply["message"] = message;
  return CopyEnvelope(std::move(reply), request);
}

nlohmann::json WithRequestEnvelope(nlohmann::json reply, const nlohmann::json& request) {
  return CopyEnvelope(std::move(reply), request);
}

}  // namespace portable
