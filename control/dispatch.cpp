#include "control/dispatch.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/version.h"
#include "ports/com_port_json.h"
#include "ports/com_port_scanner.h"

namespace portable {

namespace {

// Looked up in every request; as strings they are compared without a
// length count of a C string at every step of the map's search.
const std::string kCmdKey = "cmd";
const std::string kIdKey = "id";

nlohmann::json ScanComPorts(const nlohmann::json& request) {
  // Both filters are read before the scan so that a filter of the wrong type
  // fails the request without touching the registry.
  const std::string vendorFilter = request.value("vid", std::string());
  const std::string productFilter = request.value("pid", std::string());

  nlohmann::json ports = nlohmann::json::array();
  for (const ComPortInfo& port : ComPortScanner::Scan(vendorFilter, productFilter)) {
    ports.push_back(ComPortToJson(port));
  }

  nlohmann::json reply;
  reply["status"] = "ok";
  reply["ports"] = std::move(ports);
  return WithRequestEnvelope(std::move(reply), request);
}

// The same for every request, so it is built once and copied, which costs
// far less than looking up and inserting each member anew.
const nlohmann::json& VersionReply() {
  static const nlohmann::json reply = [] {
    nlohmann::json members;
    members["status"] = "ok";
    members["version"] = app::kVersion;
    // The bridge offers serial ports only.
    members["audio"] = false;
    return members;
  }();
  return reply;
}

nlohmann::json GetVersion(const nlohmann::json& request) {
  return WithRequestEnvelope(VersionReply(), request);
}

}  // namespace

std::optional<nlohmann::json> Dispatch(const nlohmann::json& request) {
  if (!request.is_object()) {
    return ErrorResponse(request, "INVALID_ARGS",
                         "Message must be a JSON object with a string 'cmd' field.");
  }
  const auto cmd = request.find(kCmdKey);
  if (cmd == request.end() || !cmd->is_string()) {
    return ErrorResponse(request, "INVALID_ARGS",
                         "Message must be a JSON object with a string 'cmd' field.");
  }

  const std::string& name = cmd->get_ref<const std::string&>();
  if (name == "scan_com_ports") {
    return ScanComPorts(request);
  }
  if (name == "get_version") {
    return GetVersion(request);
  }
  return std::nullopt;
}

nlohmann::json ErrorResponse(const nlohmann::json& request, const std::string& code,
                             const std::string& message) {
  nlohmann::json reply;
  reply["status"] = "error";
  reply["code"] = code;
  reply["message"] = message;
  return WithRequestEnvelope(std::move(reply), request);
}

nlohmann::json WithRequestEnvelope(nlohmann::json reply, const nlohmann::json& request) {
  if (request.is_object()) {
    // Every reply is an object; set the members in its map directly, one
    // lookup each.
    auto& members = reply.get_ref<nlohmann::json::object_t&>();
    const auto& fields = request.get_ref<const nlohmann::json::object_t&>();
    for (const std::string* key : {&kCmdKey, &kIdKey}) {
      if (const auto field = fields.find(*key); field != fields.end()) {
        members.insert_or_assign(field->first, field->second);
      }
    }
  }
  return reply;
}

}  // namespace portable
