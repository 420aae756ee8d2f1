/*
 * Builds registry snapshots by appending entries and linking each to its parent by index. The
 * other builders go through AddEntry and then attach properties with SetProperty, so a tree is
 * built from the top down, each returned index serving as the parent of the next entry. Entries
 * are only appended, which keeps earlier indices valid.
 */
#include "tests/stand_in/registry_fixture.h"

#include <utility>

namespace registry_fixture {

std::size_t AddEntry(stand_in::RegistrySnapshot& snapshot, std::vector<std::string> classes,
                     std::optional<std::size_t> parent) {
  stand_in::RegistryEntry entry;
  // Added to every entry, so a matching call for either of these classes yields the whole
  // snapshot.
  classes.push_back("IOService");
  classes.push_back("IORegistryEntry");
  entry.classes = std::move(classes);
  entry.parent = parent;
  snapshot.entries.push_back(std::move(entry));
  return snapshot.entries.size() - 1;
}

void SetProperty(stand_in::RegistrySnapshot& snapshot, std::size_t index, const std::string& key,
                 stand_in::PropertyValue value) {
  // Replaces a value already set under the key. An index outside the snapshot throws
  // std::out_of_range.
  snapshot.entries.at(index).properties[key] = std::move(value);
}

std::size_t AddUsbDevice(stand_in::RegistrySnapshot& snapshot, std::optional<std::int64_t> vendor,
                         std::optional<std::int64_t> product, const UsbStrings& strings,
                         std::optional<std::size_t> parent) {
  const std::size_t device = AddEntry(snapshot, {"IOUSBHostDevice"}, parent);
  // A value not given leaves the property absent rather than zero or empty, so a lookup of it on
  // this entry finds nothing.
  if (vendor) SetProperty(snapshot, device, "idVendor", *vendor);
  if (product) SetProperty(snapshot, device, "idProduct", *product);
  if (strings.serialNumber)
    SetProperty(snapshot, device, "USB Serial Number", *strings.serialNumber);
  if (strings.vendorName) SetProperty(snapshot, device, "USB Vendor Name", *strings.vendorName);
  if (strings.productName) SetProperty(snapshot, device, "USB Product Name", *strings.productName);
  return device;
}

std::size_t AddInterface(stand_in::RegistrySnapshot& snapshot, std::size_t device,
                         std::optional<std::int64_t> number,
                         std::optional<std::int64_t> interfaceClass) {
  const std::size_t interface = AddEntry(snapshot, {"IOUSBHostInterface"}, device);
  if (number) SetProperty(snapshot, interface, "bInterfaceNumber", *number);
  if (interfaceClass) SetProperty(snapshot, interface, "bInterfaceClass", *interfaceClass);
  return interface;
}

std::size_t AddDriver(stand_in::RegistrySnapshot& snapshot, std::optional<std::size_t> parent,
                      const std::string& className) {
  return AddEntry(snapshot, {className}, parent);
}

std::size_t AddSerialNode(stand_in::RegistrySnapshot& snapshot, std::optional<std::size_t> parent,
                          std::optional<std::string> callout, std::optional<std::string> tty) {
  const std::size_t node = AddEntry(snapshot, {"IOSerialBSDClient"}, parent);
  if (callout) SetProperty(snapshot, node, "IOCalloutDevice", std::move(*callout));
  if (tty) SetProperty(snapshot, node, "IOTTYDevice", std::move(*tty));
  return node;
}

std::size_t AddUsbSerialPort(stand_in::RegistrySnapshot& snapshot, std::int64_t vendor,
                             std::int64_t product, const std::string& name,
                             const UsbStrings& strings) {
  // In an empty snapshot the device is entry 0, the interface 1, the driver 2 and the serial node
  // 3, which is returned. An upward search for "idVendor" from the node passes 2 and 1 before
  // finding it on 0.
  const std::size_t device = AddUsbDevice(snapshot, vendor, product, strings);
  const std::size_t interface = AddInterface(snapshot, device, 0, 2);
  const std::size_t driver = AddDriver(snapshot, interface);
  return AddSerialNode(snapshot, driver, "/dev/cu." + name, name);
}

}  // namespace registry_fixture
