#include "control/dispatch.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ports/com_port_json.h"
#include "ports/com_port_scanner.h"
#include "version/version.h"

namespace portable {

namespace {

// Looked up in every request; as strings they are compared without a
// length count of a C string at every step of the map's search.
const std::string kCmdKey = "cmd";
const std::string kIdKey = "id";

// Copies "cmd" and "id" from a request that is kept, moves them from one
// that is given up.
template <typename Request>
nlohmann::json Envelope(nlohmann::json reply, Request&& request) {
  if (request.is_object()) {
    // Every reply is an object; set the members in its map directly, one
    // lookup each.
    auto& members = reply.get_ref<nlohmann::json::object_t&>();
    for (const std::string* key : {&kCmdKey, &kIdKey}) {
      if (const auto field = request.find(*key); field != request.end()) {
        if constexpr (std::is_const_v<std::remove_reference_t<Request>>) {
          members.insert_or_assign(*key, *field);
        } else {
          members.insert_or_assign(*key, std::move(*field));
        }
      }
    }
  }
  return reply;
}

template <typename Request>
nlohmann::json ScanComPorts(Request&& request) {
  // Both filters are read before the scan so that a filter of the wrong type
  // fails the request without touching the registry.
  const std::string vendorFilter = request.value("vid", std::string());
  const std::string productFilter = request.value("pid", std::string());

  nlohmann::json ports = nlohmann::json::array();
  for (const ComPortInfo& port : ComPortScanner::Scan(vendorFilter, productFilter)) {
    ports.push_back(ComPortToJson(port));
  }

  nlohmann::json reply = nlohmann::json::object();
  reply["status"] = "ok";
  reply["ports"] = std::move(ports);
  return Envelope(std::move(reply), std::forward<Request>(request));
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

template <typename Request>
std::optional<nlohmann::json> DispatchRequest(Request&& request) {
  // find() gives end() for anything but an object.
  const auto cmd = request.find(kCmdKey);
  if (cmd == request.end() || !cmd->is_string()) {
    return ErrorResponse(request, "INVALID_ARGS",
                         "Message must be a JSON object with a string 'cmd' field.");
  }

  // Compared as views: lengths first, no length count of a C string.
  const std::string_view name = cmd->template get_ref<const std::string&>();
  if (name == "scan_com_ports") {
    return ScanComPorts(std::forward<Request>(request));
  }
  if (name == "get_version") {
    return Envelope(VersionReply(), std::forward<Request>(request));
  }
  return std::nullopt;
}

}  // namespace

std::optional<nlohmann::json> Dispatch(const nlohmann::json& request) {
  return DispatchRequest(request);
}

std::optional<nlohmann::json> Dispatch(nlohmann::json&& request) {
  return DispatchRequest(std::move(request));
}

nlohmann::json ErrorResponse(const nlohmann::json& request, const std::string& code,
                             const std::string& message) {
  nlohmann::json reply = nlohmann::json::object();
  reply["status"] = "error";
  reply["code"] = code;
  reply["message"] = message;
  return WithRequestEnvelope(std::move(reply), request);
}

nlohmann::json WithRequestEnvelope(nlohmann::json reply, const nlohmann::json& request) {
  return Envelope(std::move(reply), request);
}

}  // namespace portable
