/*
 * Turns one scanned port into a JSON object, writing a key for absent values too, so readers can
 * rely on a fixed shape.
 */
#include "ports/com_port_json.h"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace portable {
namespace {

template <typename T>
nlohmann::json OrNull(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json ComPortToJson(const ComPortInfo& port) {
  nlohmann::json object = nlohmann::json::object();
  object["com"] = port.com;
  object["vid"] = OrNull(port.vid);
  object["pid"] = OrNull(port.pid);
  // Presence is tested, not the value, so interface 0 is written as 0 and only a missing number
  // becomes null.
  object["interface"] =
      port.interface ? nlohmann::json(static_cast<std::int64_t>(*port.interface)) : nullptr;
  object["serialNumber"] = OrNull(port.serialNumber);
  object["manufacturer"] = OrNull(port.manufacturer);
  object["product"] = OrNull(port.product);
  object["hardwareId"] = port.hardwareId;
  object["friendlyName"] = port.friendlyName;
  return object;
}

}  // namespace portable
