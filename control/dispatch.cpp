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

nlohmann::json GetVersion(const nlohmann::json& request) {
  nlohmann::json reply;
  reply["status"] = "ok";
  reply["version"] = app::kVersion;
  // The bridge offers serial ports only.
  reply["audio"] = false;
  return WithRequestEnvelope(std::move(reply), request);
}

}  // namespace

std::optional<nlohmann::json> Dispatch(const nlohmann::json& request) {
  if (!request.is_object()) {
    return ErrorResponse(request, "INVALID_ARGS",
                         "Message must be a JSON object with a string 'cmd' field.");
  }
  const auto cmd = request.find("cmd");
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
    if (const auto cmd = request.find("cmd"); cmd != request.end()) {
      reply["cmd"] = *cmd;
    }
    if (const auto id = request.find("id"); id != request.end()) {
      reply["id"] = *id;
    }
  }
  return reply;
}

}  // namespace portable
