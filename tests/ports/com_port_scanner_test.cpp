/*
 * Checks the serial port scanner against registries built in memory. Helpers add entries that name
 * their parent by index, UseRegistry installs the finished snapshot, and Scan reads it with a
 * vendor and a product filter. The table pairs one registry with the ports expected from it and
 * covers which nodes are listed, where their identity comes from and how filters match. The other
 * tests cover a failing registry, repeated scans, running out of memory and several threads;
 * counters of live handles and values show whether a scan released what it took.
 */
#include "ports/com_port_scanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/ports/failing_allocator.h"
#include "tests/stand_in/accounting.h"
#include "tests/stand_in/registry_fixture.h"
#include "tests/stand_in/registry_test.h"

namespace {

using registry_fixture::AddDriver;
using registry_fixture::AddEntry;
using registry_fixture::AddInterface;
using registry_fixture::AddSerialNode;
using registry_fixture::AddUsbDevice;
using registry_fixture::AddUsbSerialPort;
using registry_fixture::SetProperty;
using registry_fixture::UsbStrings;
using stand_in::OtherValue;
using stand_in::RegistrySnapshot;

// A present value is quoted, so an empty text reads differently from a missing one.
std::string Show(const std::optional<std::string>& text) {
  return text ? '"' + *text + '"' : "absent";
}

// Every field, so a mismatch shows where it is.
std::string Show(const ComPortInfo& port) {
  return "com=\"" + port.com + "\" vid=" + Show(port.vid) + " pid=" + Show(port.pid) +
         " interface=" + (port.interface ? std::to_string(*port.interface) : "absent") +
         " serialNumber=" + Show(port.serialNumber) + " manufacturer=" + Show(port.manufacturer) +
         " product=" + Show(port.product) + " hardwareId=\"" + port.hardwareId +
         "\" friendlyName=\"" + port.friendlyName + '"';
}

std::vector<std::string> ShowAll(const std::vector<ComPortInfo>& ports) {
  std::vector<std::string> shown;
  for (const ComPortInfo& port : ports) shown.push_back(Show(port));
  return shown;
}

// A port without USB identity, as a node named `name` gives it.
ComPortInfo Plain(const std::string& name) {
  ComPortInfo port;
  // Path and friendly name share one name here. A case in which they differ has to set them
  // itself.
  port.com = "/dev/cu." + name;
  port.friendlyName = name;
  return port;
}

// Ids are written as the scanner reports them, four lower-case hex digits, so 0x0043 is "0043".
// The interface defaults to 0; pass std::nullopt for a port that must have none.
ComPortInfo Usb(const std::string& name, std::optional<std::string> vid,
                std::optional<std::string> pid, std::optional<std::int32_t> interface = 0) {
  ComPortInfo port = Plain(name);
  port.vid = std::move(vid);
  port.pid = std::move(pid);
  port.interface = interface;
  return port;
}

// Takes and returns the port by value, so calls can be nested inside a table entry.
ComPortInfo WithStrings(ComPortInfo port, std::optional<std::string> serialNumber,
                        std::optional<std::string> manufacturer,
                        std::optional<std::string> product) {
  port.serialNumber = std::move(serialNumber);
  port.manufacturer = std::move(manufacturer);
  port.product = std::move(product);
  return port;
}

// Device 0x0a5c:0xe0ff, an interface with `number` and `interfaceClass`, a
// driver and the serial node "port".
RegistrySnapshot PortBelowInterface(std::optional<std::int64_t> number,
                                    std::optional<std::int64_t> interfaceClass) {
  RegistrySnapshot registry;
  // Entries are added from the top down, because each one needs the index of its parent. The
  // resulting positions 0 to 3 are used as plain numbers by PortWith and by many cases, so the
  // order must stay.
  const std::size_t device = AddUsbDevice(registry, 0x0a5c, 0xe0ff);
  const std::size_t interface = AddInterface(registry, device, number, interfaceClass);
  AddSerialNode(registry, AddDriver(registry, interface), "/dev/cu.port", "port");
  return registry;
}

// The same chain with one property of one entry changed; entries are
// 0 device, 1 interface, 2 driver, 3 serial node.
RegistrySnapshot PortWith(std::size_t entry, const std::string& key,
                          stand_in::PropertyValue value) {
  // The base is interface 0 of class 2, which needs no correction of its number, so a difference
  // in the result comes from the changed property.
  RegistrySnapshot registry = PortBelowInterface(0, 2);
  SetProperty(registry, entry, key, std::move(value));
  return registry;
}

// Three ports: 0a5c:e0ff, 0a5c:0001 and 0a5c without a product id.
RegistrySnapshot SameVendorPorts() {
  RegistrySnapshot registry;
  AddUsbSerialPort(registry, 0x0a5c, 0xe0ff, "a");
  AddUsbSerialPort(registry, 0x0a5c, 0x0001, "b");
  // The scanner reports ids only as a pair, so port c ends up without a vendor id as well and
  // drops out under the filter 0a5c.
  const std::size_t device = AddUsbDevice(registry, 0x0a5c, std::nullopt);
  AddSerialNode(registry, AddInterface(registry, device, 0, 2), "/dev/cu.c", "c");
  return registry;
}

// Two ports from different vendors: 0a5c:e0ff and 1a86:7523.
RegistrySnapshot TwoVendors() {
  RegistrySnapshot registry;
  AddUsbSerialPort(registry, 0x0a5c, 0xe0ff, "a");
  AddUsbSerialPort(registry, 0x1a86, 0x7523, "b");
  return registry;
}

// The registry is a function, so it is built when its case runs; the expected ports are built with
// the table, at program start.
struct ScanCase {
  const char* name;
  std::function<RegistrySnapshot()> registry;
  std::string vendorFilter;
  std::string productFilter;
  std::vector<ComPortInfo> expected;
};

// Keeps test names readable instead of a byte dump of the case.
void PrintTo(const ScanCase& scanCase, std::ostream* out) { *out << scanCase.name; }

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
const ScanCase kScanCases[] = {
    {"EmptyRegistry", [] { return RegistrySnapshot{}; }, "", "", {}},
    {"UsbDevicesWithoutSerialNodes",
     [] {
       RegistrySnapshot registry;
       // Only serial nodes can become ports; a device with an interface is not enough.
       AddInterface(registry, AddUsbDevice(registry, 0x0a5c, 0xe0ff), 0, 2);
       return registry;
     },
     "",
     "",
     {}},
    {"NodeWithoutCalloutIsNotListedEvenWhenItsIdentityMatches",
     [] {
       RegistrySnapshot registry;
       const std::size_t device = AddUsbDevice(registry, 0x0a5c, 0xe0ff);
       // The filters fit this device, so the missing callout path alone has to keep the port out.
       AddSerialNode(registry, AddInterface(registry, device, 0, 2), std::nullopt, "port");
       return registry;
     },
     "0a5c",
     "e0ff",
     {}},
    {"NodeWithEmptyCalloutIsNotListedEvenWhenItsIdentityMatches",
     [] { return PortWith(3, "IOCalloutDevice", std::string()); },
     "0a5c",
     "e0ff",
     {}},
    {"CalloutThatIsNotTextIsNotListed",
     [] { return PortWith(3, "IOCalloutDevice", 7); },
     "",
     "",
     {}},
    {"CalloutIsCutAtNul",
     [] { return PortWith(3, "IOCalloutDevice", std::string("/dev/cu.port\0junk", 17)); },
     "",
     "",
     {Usb("port", "0a5c", "e0ff")}},
    {"NodeWithoutTtyHasEmptyFriendlyName",
     [] {
       RegistrySnapshot registry;
       // Without a tty name the port is still listed. The callout path decides that, and the
       // friendly name stays empty.
       AddSerialNode(registry, std::nullopt, "/dev/cu.port", std::nullopt);
       return registry;
     },
     "", "",
     [] {
       // Built by hand, since Plain would fill in a friendly name.
       ComPortInfo port;
       port.com = "/dev/cu.port";
       return std::vector<ComPortInfo>{port};
     }()},
    {"NodeWithoutUsbAncestorIsListedWithoutIdentity",
     [] {
       RegistrySnapshot registry;
       const std::size_t root = AddEntry(registry, {"IOPlatformExpertDevice"});
       // The walk upward ends at the platform entry without meeting a USB class, so the port has
       // its two names and nothing else.
       AddSerialNode(registry, AddDriver(registry, root, "AppleSerialDriver"), "/dev/cu.Bluetooth",
                     "Bluetooth");
       return registry;
     },
     "",
     "",
     {Plain("Bluetooth")}},
    {"NodeWithoutUsbAncestorIsExcludedByVendorFilter",
     [] {
       RegistrySnapshot registry;
       // A port without a vendor id cannot match a vendor filter, so it is left out here although
       // the unfiltered case above lists its like.
       AddSerialNode(registry, AddDriver(registry, std::nullopt), "/dev/cu.Bluetooth", "Bluetooth");
       return registry;
     },
     "0a5c",
     "",
     {}},
    {"SerialNodeItselfIsNeverTakenForTheUsbNode",
     [] {
       // The node claims to be an interface with an identity of its own;
       // the walk starts at its parent all the same.
       RegistrySnapshot registry = PortBelowInterface(1, 10);
       stand_in::RegistryEntry& node = registry.entries[3];
       // Inserted at position 1, so the node's own class stays in front and only the claim to be
       // an interface is added. This needs a node that already has a class.
       node.classes.insert(node.classes.begin() + 1, "IOUSBHostInterface");
       // If the walk began at the node itself, the port would show 1111:2222 and the serial number
       // "node". It takes 0a5c:e0ff from the device, and interface 1 of class 10 is reported as 0.
       SetProperty(registry, 3, "idVendor", 0x1111);
       SetProperty(registry, 3, "idProduct", 0x2222);
       SetProperty(registry, 3, "bInterfaceNumber", 7);
       SetProperty(registry, 3, "USB Serial Number", "node");
       return registry;
     },
     "",
     "",
     {Usb("port", "0a5c", "e0ff", 0)}},
    {"SerialNodeClaimingToBeAnInterfaceWithoutUsbAboveHasNoIdentity",
     [] {
       RegistrySnapshot registry;
       const std::size_t node = AddSerialNode(registry, std::nullopt, "/dev/cu.port", "port");
       // The same claim with nothing above the node: its own ids must still be ignored, which
       // leaves a port without identity.
       registry.entries[node].classes.insert(registry.entries[node].classes.begin() + 1,
                                             "IOUSBHostInterface");
       SetProperty(registry, node, "idVendor", 0x0a5c);
       SetProperty(registry, node, "idProduct", 0xe0ff);
       return registry;
     },
     "",
     "",
     {Plain("port")}},
    {"UpperCaseVendorFilterMatchesLowerCaseVid",
     TwoVendors,
     "0A5C",
     "",
     {Usb("a", "0a5c", "e0ff")}},
    {"UpperCaseProductFilterMatchesLowerCasePid",
     TwoVendors,
     "0a5c",
     "E0FF",
     {Usb("a", "0a5c", "e0ff")}},
    {"VendorFilterWithoutLeadingZeroMatchesNothing", TwoVendors, "a5c", "", {}},
    {"VendorFilterWithHexPrefixMatchesNothing", TwoVendors, "0x0a5c", "", {}},
    {"ProductFilterWithoutVendorFilterHasNoEffect",
     TwoVendors,
     "",
     "7523",
     {Usb("a", "0a5c", "e0ff"), Usb("b", "1a86", "7523")}},
    {"BothFiltersKeepOnlyTheMatchingPid",
     SameVendorPorts,
     "0a5c",
     "e0ff",
     {Usb("a", "0a5c", "e0ff")}},
    {"VendorFilterAloneKeepsEveryPidButNotAMissingOne",
     SameVendorPorts,
     "0a5c",
     "",
     {Usb("a", "0a5c", "e0ff"), Usb("b", "0a5c", "0001")}},
    {"IdVendorWithoutIdProductLeavesBothAbsent",
     SameVendorPorts,
     "",
     "",
     {Usb("a", "0a5c", "e0ff"), Usb("b", "0a5c", "0001"),
      [] {
        ComPortInfo port = Plain("c");
        // The interface number is still reported, because the USB node was found and only the ids
        // are missing.
        port.interface = 0;
        return port;
      }()}},
    {"IdProductWithoutIdVendorLeavesBothAbsent",
     [] {
       RegistrySnapshot registry = PortBelowInterface(0, 2);
       // The product id stays on the device but is not reported without its partner.
       registry.entries[0].properties.erase("idVendor");
       return registry;
     },
     "",
     "",
     {Usb("port", std::nullopt, std::nullopt)}},
    {"IdProductThatIsTextLeavesBothAbsent",
     [] { return PortWith(0, "idProduct", "e0ff"); },
     "",
     "",
     {Usb("port", std::nullopt, std::nullopt)}},
    {"IdVendorOfAnotherTypeLeavesBothAbsent",
     [] { return PortWith(0, "idVendor", OtherValue{}); },
     "",
     "",
     {Usb("port", std::nullopt, std::nullopt)}},
    {"IdsAboveSixteenBitsKeepTheirLowBits",
     [] {
       // Ids are cut to 16 bits: 0x12345 leaves 2345, and -1, with all bits set, leaves ffff. The
       // filter is compared with the cut value, so 2345 finds the port.
       RegistrySnapshot registry = PortWith(0, "idVendor", 0x12345);
       SetProperty(registry, 0, "idProduct", std::int64_t{-1});
       return registry;
     },
     "2345",
     "",
     {Usb("port", "2345", "ffff")}},
    {"CdcDataInterfaceReportsTheNumberBelow",
     [] { return PortBelowInterface(1, 10); },
     "",
     "",
     {Usb("port", "0a5c", "e0ff", 0)}},
    {"CdcDataInterfaceZeroStaysZero",
     [] { return PortBelowInterface(0, 10); },
     "",
     "",
     {Usb("port", "0a5c", "e0ff", 0)}},
    {"CdcControlInterfaceZero",
     [] { return PortBelowInterface(0, 2); },
     "",
     "",
     {Usb("port", "0a5c", "e0ff", 0)}},
    {"VendorClassInterfaceKeepsItsNumber",
     [] { return PortBelowInterface(2, 255); },
     "",
     "",
     {Usb("port", "0a5c", "e0ff", 2)}},
    {"InterfaceNumberWithoutClassIsKept",
     [] { return PortBelowInterface(3, std::nullopt); },
     "",
     "",
     {Usb("port", "0a5c", "e0ff", 3)}},
    {"InterfaceClassWithoutNumberLeavesInterfaceAbsent",
     [] { return PortBelowInterface(std::nullopt, 10); },
     "",
     "",
     {Usb("port", "0a5c", "e0ff", std::nullopt)}},
    {"InterfaceNumberThatIsTextLeavesInterfaceAbsent",
     [] { return PortWith(1, "bInterfaceNumber", "1"); },
     "",
     "",
     {Usb("port", "0a5c", "e0ff", std::nullopt)}},
    {"InterfaceClassThatIsTextDoesNotAdjust",
     [] {
       // An interface of class 10 reports its number less one, so 1 becomes 0, but 0 stays 0;
       // classes 2 and 255 keep theirs. Here the class is the text "10", which is not read as a
       // class, and so the number stays 1.
       RegistrySnapshot registry = PortBelowInterface(1, std::nullopt);
       SetProperty(registry, 1, "bInterfaceClass", "10");
       return registry;
     },
     "",
     "",
     {Usb("port", "0a5c", "e0ff", 1)}},
    {"InterfaceNumberOfTheDeviceAboveIsNotRead",
     [] {
       RegistrySnapshot registry = PortBelowInterface(std::nullopt, 2);
       // The interface is the nearest USB node and has no number of its own. The search does not
       // go on to the device, although it does for texts.
       SetProperty(registry, 0, "bInterfaceNumber", 4);
       return registry;
     },
     "",
     "",
     {Usb("port", "0a5c", "e0ff", std::nullopt)}},
    {"UsbDeviceWithoutInterfaceLeavesInterfaceAbsent",
     [] {
       RegistrySnapshot registry;
       const std::size_t device = AddUsbDevice(registry, 0x0403, 0x6001, {"FT1", "FTDI", "UART"});
       // With no interface entry the device is the nearest USB node, and even then its interface
       // number is not taken.
       SetProperty(registry, device, "bInterfaceNumber", 0);
       AddSerialNode(registry, AddDriver(registry, device, "FtdiDriver"), "/dev/cu.usbserial-FT1",
                     "tty.usbserial-FT1");
       return registry;
     },
     "0403", "6001",
     [] {
       // The name given to Usb does not matter, because both fields made from it are replaced
       // below. They differ here: the friendly name carries a "tty." prefix in place of "cu.".
       ComPortInfo port =
           WithStrings(Usb("x", "0403", "6001", std::nullopt), "FT1", "FTDI", "UART");
       port.com = "/dev/cu.usbserial-FT1";
       port.friendlyName = "tty.usbserial-FT1";
       return std::vector<ComPortInfo>{port};
     }()},
    {"ClassDerivedFromUsbDeviceCounts",
     [] {
       RegistrySnapshot registry;
       // The USB class comes second, behind the vendor's own, so looking at the first class alone
       // would miss this device.
       const std::size_t device = AddEntry(registry, {"VendorUsbDevice", "IOUSBHostDevice"});
       SetProperty(registry, device, "idVendor", 0x2341);
       SetProperty(registry, device, "idProduct", 0x0043);
       AddSerialNode(registry, device, "/dev/cu.port", "port");
       return registry;
     },
     "",
     "",
     {Usb("port", "2341", "0043", std::nullopt)}},
    {"NearestUsbNodeWins",
     [] {
       RegistrySnapshot registry;
       // Two USB devices lie on one chain. The ids must come from the nearer one, so 05e3:0610 may
       // not appear, and interface 1 of class 10 gives 0.
       const std::size_t hub = AddUsbDevice(registry, 0x05e3, 0x0610, {"HUB", "Hub Inc", "Hub"});
       const std::size_t device = AddUsbDevice(registry, 0x0a5c, 0xe0ff, {}, hub);
       AddSerialNode(registry, AddDriver(registry, AddInterface(registry, device, 1, 10)),
                     "/dev/cu.port", "port");
       return registry;
     },
     "",
     "",
     // Strings the device lacks are found further up, on the hub.
     {WithStrings(Usb("port", "0a5c", "e0ff", 0), "HUB", "Hub Inc", "Hub")}},
    {"StringsAreSearchedUpwardFromTheInterface",
     [] {
       RegistrySnapshot registry;
       const std::size_t device = AddUsbDevice(registry, 0x0a5c, 0xe0ff, {"SN1", "Maker", "Board"});
       const std::size_t interface = AddInterface(registry, device, 0, 2);
       // Each text is searched for on its own, starting at the interface. The product is found
       // there and hides the device's "Board", while the serial number and the maker come from the
       // device.
       SetProperty(registry, interface, "USB Product Name", "Board Port");
       const std::size_t driver = AddDriver(registry, interface);
       // Below the USB node: never looked at.
       SetProperty(registry, driver, "USB Vendor Name", "Driver Maker");
       // The driver is no USB node, so the walk passes it by even though it carries a vendor id.
       SetProperty(registry, driver, "idVendor", 0x1111);
       AddSerialNode(registry, driver, "/dev/cu.port", "port");
       return registry;
     },
     "",
     "",
     {WithStrings(Usb("port", "0a5c", "e0ff"), "SN1", "Maker", "Board Port")}},
    {"EmptyNulHoldingAndWrongTypedStrings",
     [] {
       RegistrySnapshot registry = PortBelowInterface(0, 2);
       // An empty text counts as absent, "Ma\0ker" is cut to "Ma", and the number 42 is not a
       // text. The explicit lengths keep the bytes behind the NUL, which a plain literal would
       // lose.
       SetProperty(registry, 0, "USB Serial Number", std::string());
       SetProperty(registry, 0, "USB Vendor Name", std::string("Ma\0ker", 6));
       SetProperty(registry, 0, "USB Product Name", 42);
       SetProperty(registry, 3, "IOTTYDevice", std::string("\0port", 5));
       return registry;
     },
     "", "",
     [] {
       ComPortInfo port =
           WithStrings(Usb("port", "0a5c", "e0ff"), std::nullopt, "Ma", std::nullopt);
       // The tty name starts with a NUL, so nothing is left of it and the name that Usb filled in
       // must go.
       port.friendlyName = "";
       return std::vector<ComPortInfo>{port};
     }()},
    // Registries since macOS 10.15 may carry the strings only under the
    // SDK's newer key names; the older names keep their priority.
    {"OnlyOlderStringKeys",
     [] {
       RegistrySnapshot registry = PortBelowInterface(0, 2);
       SetProperty(registry, 0, "USB Serial Number", "SN-OLD");
       SetProperty(registry, 0, "USB Vendor Name", "Old Maker");
       SetProperty(registry, 0, "USB Product Name", "Old Board");
       return registry;
     },
     "",
     "",
     {WithStrings(Usb("port", "0a5c", "e0ff"), "SN-OLD", "Old Maker", "Old Board")}},
    {"OnlyNewerStringKeys",
     [] {
       RegistrySnapshot registry = PortBelowInterface(0, 2);
       // None of the older keys is present, so each of the three texts has to come from its newer
       // key.
       SetProperty(registry, 0, "kUSBSerialNumberString", "SN-NEW");
       SetProperty(registry, 0, "kUSBVendorString", "New Maker");
       SetProperty(registry, 0, "kUSBProductString", "New Board");
       return registry;
     },
     "",
     "",
     {WithStrings(Usb("port", "0a5c", "e0ff"), "SN-NEW", "New Maker", "New Board")}},
    {"BothStringKeysWithDifferentValuesGiveTheOlder",
     [] {
       RegistrySnapshot registry = PortBelowInterface(0, 2);
       SetProperty(registry, 0, "USB Serial Number", "SN-OLD");
       SetProperty(registry, 0, "USB Vendor Name", "Old Maker");
       SetProperty(registry, 0, "USB Product Name", "Old Board");
       // The values differ from the older ones, so a scanner that preferred the newer keys would
       // show SN-NEW here.
       SetProperty(registry, 0, "kUSBSerialNumberString", "SN-NEW");
       SetProperty(registry, 0, "kUSBVendorString", "New Maker");
       SetProperty(registry, 0, "kUSBProductString", "New Board");
       return registry;
     },
     "",
     "",
     {WithStrings(Usb("port", "0a5c", "e0ff"), "SN-OLD", "Old Maker", "Old Board")}},
    {"NewerStringKeyStandsInForAnOlderOneThatGivesNothing",
     [] {
       RegistrySnapshot registry;
       const std::size_t hub = AddUsbDevice(registry, 0x05e3, 0x0610);
       SetProperty(registry, hub, "kUSBProductString", "Hub");
       const std::size_t device = AddUsbDevice(registry, 0x0a5c, 0xe0ff, {}, hub);
       // An older key can give nothing by being empty, as here, by holding a number, as the vendor
       // name does, or by being absent, as the product name is. In each case the newer key is
       // used.
       SetProperty(registry, device, "USB Serial Number", std::string());
       SetProperty(registry, device, "kUSBSerialNumberString", "SN-NEW");
       SetProperty(registry, device, "USB Vendor Name", 7);
       SetProperty(registry, device, "kUSBVendorString", "New Maker");
       AddSerialNode(registry, AddDriver(registry, AddInterface(registry, device, 0, 2)),
                     "/dev/cu.port", "port");
       return registry;
     },
     "",
     "",
     // Searched upward like the older key: the product comes from the hub.
     {WithStrings(Usb("port", "0a5c", "e0ff"), "SN-NEW", "New Maker", "Hub")}},
    {"NonAsciiStringsAreKept",
     [] {
       RegistrySnapshot registry;
       // The bytes must come through unchanged, even "\xFF\xFE raw", which is not valid UTF-8. A
       // hex escape runs on as long as hex digits follow, so the character behind one must not be
       // a hex digit; the r in "p\xC3\xB6rt" is not.
       AddUsbSerialPort(registry, 0x0a5c, 0xe0ff, "p\xC3\xB6rt",
                        {"\xF0\x9F\x94\x8C", "M\xC3\xA4ker \xE2\x84\xA2", "\xFF\xFE raw"});
       return registry;
     },
     "",
     "",
     {WithStrings(Usb("p\xC3\xB6rt", "0a5c", "e0ff"), "\xF0\x9F\x94\x8C",
                  "M\xC3\xA4ker \xE2\x84\xA2", "\xFF\xFE raw")}},
    {"FailedParentLookupOfTheSerialNodeMeansNoUsbNode",
     [] {
       RegistrySnapshot registry = PortBelowInterface(0, 2);
       // The parent is there, but asking for it fails. The walk ends as it would at the top, and
       // the port is listed without identity instead of being dropped.
       registry.entries[3].failParentLookup = true;
       return registry;
     },
     "",
     "",
     {Plain("port")}},
    {"FailedParentLookupHalfwayMeansNoUsbNode",
     [] {
       RegistrySnapshot registry = PortBelowInterface(0, 2);
       // Entry 2 is the driver, so the walk gets one step up and fails just below the interface.
       registry.entries[2].failParentLookup = true;
       return registry;
     },
     "",
     "",
     {Plain("port")}},
    {"IteratorOrderIsKeptWithDuplicates",
     [] {
       RegistrySnapshot registry;
       // Added as c, a, b, a and expected back in that order: the scan neither sorts nor removes
       // duplicates.
       AddUsbSerialPort(registry, 0x0a5c, 0xe0ff, "c");
       AddSerialNode(registry, std::nullopt, "/dev/cu.a", "a");
       AddUsbSerialPort(registry, 0x1a86, 0x7523, "b");
       AddSerialNode(registry, std::nullopt, "/dev/cu.a", "a");
       return registry;
     },
     "",
     "",
     {Usb("c", "0a5c", "e0ff"), Plain("a"), Usb("b", "1a86", "7523"), Plain("a")}},
};

class ComPortScannerTable : public registry_fixture::RegistryTest,
                            public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ComPortScannerTable, ListsExpectedPorts) {
  const ScanCase& scanCase = GetParam();
  UseRegistry(scanCase.registry());
  // Read after the registry is installed, so the differences below count only what happens during
  // the scan.
  const stand_in::Accounting before = stand_in::ReadAccounting();

  const std::vector<ComPortInfo> ports =
      ComPortScanner::Scan(scanCase.vendorFilter, scanCase.productFilter);

  // Compared as text, so a mismatch prints the fields of the ports.
  EXPECT_EQ(ShowAll(ports), ShowAll(scanCase.expected));
  // The matching call was made and handed out its dictionary and iterator.
  const stand_in::Accounting after = stand_in::ReadAccounting();
  // At least one of each is expected even for an empty registry. A scan that returned an empty
  // list without asking the registry would fail here.
  EXPECT_GE(after.handlesCreated - before.handlesCreated, 1u);
  EXPECT_GE(after.valuesCreated - before.valuesCreated, 1u);
}

INSTANTIATE_TEST_SUITE_P(Registries, ComPortScannerTable, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase>& info) {
                           return std::string(info.param.name);
                         });

class ComPortScannerTest : public registry_fixture::RegistryTest {};

TEST_F(ComPortScannerTest, FailedMatchingCallGivesEmptyList) {
  UseFailingRegistry();
  // A failed call looks to the caller like a machine without ports: an empty list and no
  // exception, with filters or without.
  EXPECT_TRUE(ComPortScanner::Scan("", "").empty());
  EXPECT_TRUE(ComPortScanner::Scan("0a5c", "e0ff").empty());
}

TEST_F(ComPortScannerTest, EveryScanReadsTheRegistryAfresh) {
  UseRegistry(TwoVendors());
  EXPECT_EQ(ComPortScanner::Scan("", "").size(), 2u);
  // Replaces the registry between two scans; a result kept from the first would still show two
  // ports.
  UseRegistry(RegistrySnapshot{});
  EXPECT_TRUE(ComPortScanner::Scan("", "").empty());
}

// Whichever allocation fails, the scan ends by std::bad_alloc with every
// registry object it obtained released, iterator and entries included.
TEST_F(ComPortScannerTest, RunningOutOfMemoryAnywhereReleasesEverything) {
  RegistrySnapshot registry = TwoVendors();
  // A port without a USB node is added, so the sweep also covers the allocations made on that
  // path.
  AddSerialNode(registry, std::nullopt, "/dev/cu.Bluetooth", "Bluetooth");
  UseRegistry(registry);
  // Taken before the allocator is armed, as the result that the first scan to get through has to
  // repeat.
  const std::vector<std::string> expected = ShowAll(ComPortScanner::Scan("", ""));
  ASSERT_EQ(expected.size(), 3u);

  int failures = 0;
  // The loop has no end condition of its own. If a scan makes n allocations, the values 0 to n - 1
  // each make one fail, and with n the scan gets through and breaks out.
  for (long failAt = 0;; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
    const stand_in::Accounting before = stand_in::ReadAccounting();
    std::vector<ComPortInfo> ports;
    bool ranOut = false;
    // Armed around the scan alone. The trace text above allocates too and would otherwise be hit
    // in place of the scanner.
    failing_allocator::FailAfter(failAt);
    try {
      ports = ComPortScanner::Scan("", "");
    } catch (const std::bad_alloc&) {
      ranOut = true;
    }
    // Comes before the checks, because a failing check allocates for its message.
    failing_allocator::Disarm();
    const stand_in::Accounting after = stand_in::ReadAccounting();
    // Must hold whether the scan threw or returned, since the ports it returns keep no registry
    // objects alive.
    EXPECT_EQ(after.liveHandles, before.liveHandles);
    EXPECT_EQ(after.liveValues, before.liveValues);
    EXPECT_EQ(after.faults, before.faults) << after.lastFault;
    if (!ranOut) {
      EXPECT_EQ(ShowAll(ports), expected);
      break;
    }
    ++failures;
    // Ends the sweep at the first failure, since a leak would be likely to show again at each
    // later step.
    if (HasFailure()) break;
  }
  // The sweep reached the loop: at least one allocation per listed port.
  EXPECT_GE(failures, 3);
}

TEST_F(ComPortScannerTest, ConcurrentScansAgreeAndReleaseEverything) {
  RegistrySnapshot registry = TwoVendors();
  AddSerialNode(registry, std::nullopt, "/dev/cu.Bluetooth", "Bluetooth");
  for (int k = 0; k < 8; ++k) {
    // The product ids run from 1000 to 1007, so the filter 1003 below picks only m3. Eight ports
    // and the three from above make 11.
    AddUsbSerialPort(registry, 0x0a5c, 0x1000 + k, "m" + std::to_string(k), {"S", "M", "P"});
  }
  UseRegistry(registry);
  const std::vector<std::string> expected = ShowAll(ComPortScanner::Scan("", ""));
  ASSERT_EQ(expected.size(), 11u);
  const std::vector<std::string> expectedFiltered = ShowAll(ComPortScanner::Scan("0A5C", "1003"));
  ASSERT_EQ(expectedFiltered.size(), 1u);

  // Atomic because four threads may raise it at once; the expected lists are only read while they
  // run.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        // Filtered and unfiltered scans alternate in each thread, so scans of both kinds can
        // overlap. If the first comparison differs, the second scan is skipped and the round
        // counts as one mismatch.
        if (ShowAll(ComPortScanner::Scan("", "")) != expected ||
            ShowAll(ComPortScanner::Scan("0A5C", "1003")) != expectedFiltered) {
          ++mismatches;
        }
      }
    });
  }
  // The threads refer to locals of this test, so they must end before it returns and before the
  // count is read.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
