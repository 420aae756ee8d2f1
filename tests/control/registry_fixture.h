#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include "platform/registry_model.h"

namespace control_test {

// A machine with no serial ports at all.
inline platform::RegistrySnapshot NoPorts() { return {}; }

// One CH340 adapter: USB device, its interface, the driver and the serial
// node, each the parent of the next, as the registry shows them.
inline platform::RegistrySnapshot OneCh340() {
  platform::RegistrySnapshot snapshot;
  snapshot.entries.push_back({{"IOUSBHostDevice", "IOService"},
                              {{"idVendor", std::int64_t{0x1a86}},
                               {"idProduct", std::int64_t{0x7523}},
                               {"USB Product Name", std::string("USB Serial")}},
                              std::nullopt});
  snapshot.entries.push_back(
      {{"IOUSBHostInterface", "IOService"},
       {{"bInterfaceNumber", std::int64_t{0}}, {"bInterfaceClass", std::int64_t{255}}},
       0});
  snapshot.entries.push_back({{"AppleUSBCHCOM", "IOSerialDriver", "IOService"}, {}, 1});
  snapshot.entries.push_back({{"IOSerialBSDClient", "IOService"},
                              {{"IOCalloutDevice", std::string("/dev/cu.usbserial-110")},
                               {"IODialinDevice", std::string("/dev/tty.usbserial-110")},
                               {"IOTTYDevice", std::string("usbserial-110")}},
                              2});
  return snapshot;
}

// The port object the scan makes of OneCh340's adapter.
inline const char kCh340Port[] =
    R"({"com":"/dev/cu.usbserial-110","friendlyName":"usbserial-110","hardwareId":"",)"
    R"("interface":0,"manufacturer":null,"pid":"7523","product":"USB Serial",)"
    R"("serialNumber":null,"vid":"1a86"})";

// Installs a registry for the life of the object and counts how often it is
// read, then brings back the default registry.
class FixtureRegistry {
 public:
  explicit FixtureRegistry(platform::RegistrySnapshot snapshot) {
    platform::SetRegistrySource([this, snapshot = std::move(snapshot)] {
      ++reads_;
      return std::optional<platform::RegistrySnapshot>(snapshot);
    });
  }
  ~FixtureRegistry() { platform::SetRegistrySource(nullptr); }
  FixtureRegistry(const FixtureRegistry&) = delete;
  FixtureRegistry& operator=(const FixtureRegistry&) = delete;

  int reads() const { return reads_; }

 private:
  std::atomic<int> reads_{0};
};

}  // namespace control_test
