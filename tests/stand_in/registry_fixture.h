#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/stand_in/registry_model.h"

// Builders for registry snapshots shaped like the ones a USB serial adapter
// leaves in the I/O registry: device, interface, driver, serial node. Each
// returns the index of the entry it appends.
namespace registry_fixture {

struct UsbStrings {
  std::optional<std::string> serialNumber;  // "USB Serial Number"
  std::optional<std::string> vendorName;    // "USB Vendor Name"
  std::optional<std::string> productName;   // "USB Product Name"
};

// Any entry: its class list (own class first) and its parent.
std::size_t AddEntry(stand_in::RegistrySnapshot& snapshot, std::vector<std::string> classes,
                     std::optional<std::size_t> parent = std::nullopt);

// An "IOUSBHostDevice" with "idVendor" and "idProduct" numbers (left out
// when not given) and its strings.
std::size_t AddUsbDevice(stand_in::RegistrySnapshot& snapshot, std::optional<std::int64_t> vendor,
                         std::optional<std::int64_t> product, const UsbStrings& strings = {},
                         std::optional<std::size_t> parent = std::nullopt);

// An "IOUSBHostInterface" below `device` with "bInterfaceNumber" and
// "bInterfaceClass" (left out when not given).
std::size_t AddInterface(stand_in::RegistrySnapshot& snapshot, std::size_t device,
                         std::optional<std::int64_t> number,
                         std::optional<std::int64_t> interfaceClass);

// A driver entry of class `className` (e.g. a CDC data driver) below `parent`.
std::size_t AddDriver(stand_in::RegistrySnapshot& snapshot, std::optional<std::size_t> parent,
                      const std::string& className = "AppleUSBACMData");

// An "IOSerialBSDClient" with "IOCalloutDevice" and "IOTTYDevice" (left out
// when not given).
std::size_t AddSerialNode(stand_in::RegistrySnapshot& snapshot, std::optional<std::size_t> parent,
                          std::optional<std::string> callout, std::optional<std::string> tty);

// The common chain: device, interface 0 of class 2, driver, serial node
// "/dev/cu.<name>" with tty <name>. Returns the serial node.
std::size_t AddUsbSerialPort(stand_in::RegistrySnapshot& snapshot, std::int64_t vendor,
                             std::int64_t product, const std::string& name,
                             const UsbStrings& strings = {});

// Sets property `key` of entry `index`.
void SetProperty(stand_in::RegistrySnapshot& snapshot, std::size_t index, const std::string& key,
                 stand_in::PropertyValue value);

}  // namespace registry_fixture
