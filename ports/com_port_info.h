#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One serial port as the scanner finds it.
struct ComPortInfo {
  std::string com;
  std::optional<std::string> vid;
  std::optional<std::string> pid;
  std::optional<std::int32_t> interface;
  std::optional<std::string> serialNumber;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::string hardwareId;
  std::string friendlyName;
};
