#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include "tests/stand_in/registry_fixture.h"
#include "tests/stand_in/registry_model.h"
#include "tests/stand_in/scoped_registry_source.h"

// The registries the control tests scan.
namespace control_test {

// A machine with no serial ports at all.
inline stand_in::RegistrySnapshot NoPorts() { return {}; }

// One CH340 adapter: USB device, interface, driver and serial node.
inline stand_in::RegistrySnapshot OneCh340() {
  stand_in::RegistrySnapshot snapshot;
  registry_fixture::UsbStrings strings;
  strings.productName = "USB Serial";
  const auto device = registry_fixture::AddUsbDevice(snapshot, 0x1a86, 0x7523, strings);
  const auto interface = registry_fixture::AddInterface(snapshot, device, 0, 255);
  const auto driver = registry_fixture::AddDriver(snapshot, interface, "AppleUSBCHCOM");
  registry_fixture::AddSerialNode(snapshot, driver, "/dev/cu.usbserial-110", "usbserial-110");
  return snapshot;
}

// The port object the scan makes of OneCh340's adapter.
inline const char kCh340Port[] =
    R"({"com":"/dev/cu.usbserial-110","friendlyName":"usbserial-110","hardwareId":"",)"
    R"("interface":0,"manufacturer":null,"pid":"7523","product":"USB Serial",)"
    R"("serialNumber":null,"vid":"1a86"})";

// Answers registry searches from `snapshot` for the life of the object and
// counts them.
class FixtureRegistry {
 public:
  explicit FixtureRegistry(stand_in::RegistrySnapshot snapshot)
      : source_([this, snapshot = std::move(snapshot)] {
          ++reads_;
          return std::optional<stand_in::RegistrySnapshot>(snapshot);
        }) {}

  int reads() const { return reads_; }

 private:
  std::atomic<int> reads_{0};
  stand_in::ScopedRegistrySource source_;
};

}  // namespace control_test
