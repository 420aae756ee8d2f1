/*
 * Builds fake /sys and /dev trees and pairs each with the ports that a scan of it should list. A
 * case holds a name, a function that fills a fresh SysfsTree, and the expected ComPortInfo
 * entries. Small helpers make the expected entries, while the Add functions put devices,
 * interfaces and ttys into the tree. The cases go from common USB adapters through Bluetooth,
 * virtual ttys and kernel consoles to crafted links that try to lead the scan astray.
 */
#include "tests/ports/sysfs/sysfs_cases.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace sysfs_test {
namespace {

namespace fs = std::filesystem;

// The expected entry for a port without USB identity. The fields not set here keep their defaults,
// so a scan that fills in a vid or a text for such a port does not match.
ComPortInfo Plain(const std::string& name) {
  ComPortInfo port;
  port.com = "/dev/" + name;
  port.friendlyName = name;
  return port;
}

// Filled by position in the cases, so the order of serial number, manufacturer and product
// matters. nullopt means the port must come without that text, and {} leaves out all three.
struct Texts {
  std::optional<std::string> serialNumber;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
};

// The expected entry for a port on a USB interface. vid and pid are the same four-digit strings
// that the tree is given, while the interface is a number: "01" in the tree is 1 here.
ComPortInfo Usb(const std::string& name, const std::string& vid, const std::string& pid,
                std::int32_t interface, Texts texts) {
  ComPortInfo port = Plain(name);
  port.vid = vid;
  port.pid = pid;
  port.interface = interface;
  port.serialNumber = std::move(texts.serialNumber);
  port.manufacturer = std::move(texts.manufacturer);
  port.product = std::move(texts.product);
  return port;
}

// Paths are relative to the tree's devices directory, which is why the links in the last case put
// "devices/" in front.
const std::string kHub1 = kRootHub + "/1-1";
// Sysfs names an interface after its device, configuration and interface number, so 1-1:1.0 is
// interface 0 in configuration 1 of device 1-1.
const std::string kIf10 = kHub1 + "/1-1:1.0";
}  // namespace

// Makes the device and its interface but no tty. The caller hangs the port under the returned
// path, which lets one case leave out the /dev node.
std::string AddFtdi(SysfsTree& t) {
  AddRootHub(t);
  AddUsbDevice(t, kHub1, "0403", "6001", {"A50285BI\n", "FTDI\n", "FT232R USB UART\n"});
  AddUsbInterface(t, kIf10, "00", "ff");
  return kIf10;
}

// Stands apart from the USB devices, so it can be added to a tree with or without a root hub.
// Cases also use it as the port that must stay listed when another is left out.
void AddOnBoardUart(SysfsTree& t) {
  const std::string port = "pnp0/00:00/00:00:0/00:00:0.0";
  t.AddDevice(port, "serial-base");
  t.AddTty("ttyS0", port, {{"type", "4\n"}});
}

// Returns the names in the order the scan should give them, whatever order the tree was filled in.
// This is the order of NaturalLess: ttyACM0, ttyS0, then ttyUSB0 to ttyUSB11, with ttyUSB10 after
// ttyUSB9 and not after ttyUSB1.
std::vector<std::string> AddPortsOutOfOrder(SysfsTree& t) {
  AddRootHub(t);
  std::vector<std::string> expected = {"ttyACM0", "ttyS0"};
  for (int i = 0; i <= 11; ++i) expected.push_back("ttyUSB" + std::to_string(i));
  // Holds each number from 0 to 11 once, to match the expected names above.
  for (int i : {7, 11, 0, 10, 2, 1, 9, 3, 8, 4, 6, 5}) {
    // Ports on a hub count from 1, so ttyUSB7 sits on device 1-8. The loop takes 1-1 to 1-12,
    // which leaves 1-13 free for the ACM device below.
    const std::string device = kRootHub + "/1-" + std::to_string(i + 1);
    const std::string interface = device + "/1-" + std::to_string(i + 1) + ":1.0";
    AddUsbDevice(t, device, "0403", "6001", {});
    AddUsbInterface(t, interface, "00", "ff");
    AddUsbSerialTty(t, "ttyUSB" + std::to_string(i), interface);
  }
  AddOnBoardUart(t);
  AddUsbDevice(t, kRootHub + "/1-13", "2341", "0043", {});
  AddUsbInterface(t, kRootHub + "/1-13/1-13:1.0", "00", "02");
  t.AddTty("ttyACM0", kRootHub + "/1-13/1-13:1.0");
  return expected;
}

// The table is made once, on the first call, and no tree exists until a build function runs. Cases
// reuse the same device paths, so each needs a fresh tree. The names are keys as well:
// ScanReplyTest finds its recorded replies by them, so renaming a case that has replies makes its
// count of compared trees fall short.
const std::vector<TreeCase>& TreeCases() {
  static const std::vector<TreeCase> cases = {
      {"FTDI adapter with all texts",
       [](SysfsTree& t) {
         AddFtdi(t);
         AddUsbSerialTty(t, "ttyUSB0", kIf10);
       },
       {Usb("ttyUSB0", "0403", "6001", 0, {"A50285BI", "FTDI", "FT232R USB UART"})}},
      {"CH340 without serial or manufacturer",
       [](SysfsTree& t) {
         AddRootHub(t);
         AddUsbDevice(t, kHub1, "1a86", "7523", {std::nullopt, std::nullopt, "USB2.0-Serial\n"});
         AddUsbInterface(t, kIf10, "00", "ff");
         AddUsbSerialTty(t, "ttyUSB0", kIf10);
       },
       {Usb("ttyUSB0", "1a86", "7523", 0, {std::nullopt, std::nullopt, "USB2.0-Serial"})}},
      {"CDC-ACM device: tty right under the interface",
       [](SysfsTree& t) {
         AddRootHub(t);
         AddUsbDevice(t, kHub1, "2341", "0043",
                      {"75735323330351F0D1D2\n", "Arduino (www.arduino.cc)\n", std::nullopt});
         AddUsbInterface(t, kIf10, "00", "02");
         AddUsbInterface(t, kHub1 + "/1-1:1.1", "01", "0a");
         // The tty belongs to the interface itself, without a usb-serial device between them. The
         // data interface 1-1:1.1 has no tty and must not add a port.
         t.AddTty("ttyACM0", kIf10);
       },
       {Usb("ttyACM0", "2341", "0043", 0,
            {"75735323330351F0D1D2", "Arduino (www.arduino.cc)", std::nullopt})}},
      {"dual-port adapter shares its device",
       [](SysfsTree& t) {
         AddRootHub(t);
         AddUsbDevice(t, kHub1, "0403", "6010", {"FT4XZ2B5\n", "FTDI\n", "Dual RS232-HS\n"});
         AddUsbInterface(t, kIf10, "00", "ff");
         // Both ports take their ids and texts from the one device above them, so only the
         // interface number tells them apart.
         AddUsbInterface(t, kHub1 + "/1-1:1.1", "01", "ff");
         AddUsbSerialTty(t, "ttyUSB0", kIf10);
         AddUsbSerialTty(t, "ttyUSB1", kHub1 + "/1-1:1.1");
       },
       {Usb("ttyUSB0", "0403", "6010", 0, {"FT4XZ2B5", "FTDI", "Dual RS232-HS"}),
        Usb("ttyUSB1", "0403", "6010", 1, {"FT4XZ2B5", "FTDI", "Dual RS232-HS"})}},
      {"composite device with two ACM functions",
       [](SysfsTree& t) {
         AddRootHub(t);
         AddUsbDevice(t, kHub1, "1209", "5bf0", {"DEADBEEF\n", "Example\n", "Dual CDC\n"});
         // Interfaces 0 and 2 get class 02 and carry the ttys, while 1 and 3 get 0a. The second
         // port must therefore report interface 2, its number on the device, and not 1 for being
         // the second port.
         for (const char* n : {"0", "1", "2", "3"}) {
           AddUsbInterface(t, kHub1 + "/1-1:1." + n, std::string("0") + n,
                           std::string(n) == "0" || std::string(n) == "2" ? "02" : "0a");
         }
         t.AddTty("ttyACM0", kIf10);
         t.AddTty("ttyACM1", kHub1 + "/1-1:1.2");
       },
       {Usb("ttyACM0", "1209", "5bf0", 0, {"DEADBEEF", "Example", "Dual CDC"}),
        Usb("ttyACM1", "1209", "5bf0", 2, {"DEADBEEF", "Example", "Dual CDC"})}},
      {"tty on a CDC data interface, class written \"0a\"",
       [](SysfsTree& t) {
         AddRootHub(t);
         AddUsbDevice(t, kHub1, "0483", "5740", {"207A3B5B4E4B\n", std::nullopt, std::nullopt});
         // The tty sits on interface 01, yet the expected number is 0. Class 0a makes the
         // difference: in the dual-port case an interface 01 of class ff is reported as 1.
         AddUsbInterface(t, kHub1 + "/1-1:1.1", "01", "0a");
         t.AddTty("ttyACM0", kHub1 + "/1-1:1.1");
       },
       {Usb("ttyACM0", "0483", "5740", 0, {"207A3B5B4E4B", std::nullopt, std::nullopt})}},
      {"non-ASCII manufacturer and a product of a few hundred bytes",
       [](SysfsTree& t) {
         AddRootHub(t);
         // The product is 120 + 3 + 200 = 323 bytes without its newline, with a three-byte
         // character in the middle. It must come back whole, neither cut nor re-encoded.
         AddUsbDevice(t, kHub1, "10c4", "ea60",
                      {std::nullopt, "M\xc3\xbcller \xc3\x89lectronique\n",
                       std::string(120, 'P') + "\xe2\x82\xac" + std::string(200, 'Q') + "\n"});
         AddUsbInterface(t, kIf10, "00", "ff");
         AddUsbSerialTty(t, "ttyUSB0", kIf10);
       },
       {Usb("ttyUSB0", "10c4", "ea60", 0,
            {std::nullopt, "M\xc3\xbcller \xc3\x89lectronique",
             std::string(120, 'P') + "\xe2\x82\xac" + std::string(200, 'Q')})}},
      {"product with invalid UTF-8 is left out, the rest kept",
       [](SysfsTree& t) {
         AddRootHub(t);
         // One bad text costs only itself: the port stays listed with its serial number and
         // manufacturer.
         AddUsbDevice(t, kHub1, "067b", "2303",
                      {"12345678\n", "Prolific Technology Inc.\n", "Serial\xff\xfe\n"});
         AddUsbInterface(t, kIf10, "00", "ff");
         AddUsbSerialTty(t, "ttyUSB0", kIf10);
       },
       {Usb("ttyUSB0", "067b", "2303", 0, {"12345678", "Prolific Technology Inc.", std::nullopt})}},
      {"empty serial and product files give no text",
       [](SysfsTree& t) {
         AddRootHub(t);
         // AttributeText turns both "" and "\n" into an empty string, but the scan reports such
         // texts as absent.
         AddUsbDevice(t, kHub1, "0403", "6001", {"", "FTDI\n", "\n"});
         AddUsbInterface(t, kIf10, "00", "ff");
         AddUsbSerialTty(t, "ttyUSB0", kIf10);
       },
       {Usb("ttyUSB0", "0403", "6001", 0, {std::nullopt, "FTDI", std::nullopt})}},
      {"on-board UART listed, phantom 8250 ports skipped",
       [](SysfsTree& t) {
         AddOnBoardUart(t);
         for (const char* n : {"1", "2", "3"}) {
           const std::string port =
               std::string("platform/serial8250/serial8250:0/serial8250:0.") + n;
           // Same subsystem as the on-board UART; the type of 0 instead of 4 is what sets these
           // ports apart.
           t.AddDevice(port, "serial-base");
           t.AddTty(std::string("ttyS") + n, port, {{"type", "0\n"}});
         }
       },
       {Plain("ttyS0")}},
      {"rfcomm ports carry no USB identity, even over a USB adapter",
       [](SysfsTree& t) {
         AddRootHub(t);
         AddUsbDevice(t, kHub1, "8087", "0029",
                      {"BT0001\n", "Intel Corp.\n", "Bluetooth Adapter\n"});
         AddUsbInterface(t, kIf10, "00", "e0");
         // The Bluetooth controller lies below a USB interface, so a walk upwards from rfcomm0
         // would meet the adapter's ids and texts. The expected entry has none of them.
         const std::string hci = kIf10 + "/bluetooth/hci0";
         t.AddDevice(hci, "bluetooth");
         t.AddDevice(hci + "/hci0:256", "bluetooth");
         t.AddTty("rfcomm0", hci + "/hci0:256");
         t.AddDevice("platform/serial0/serial0-0/bluetooth/hci1", "bluetooth");
         t.AddTty("rfcomm1", "platform/serial0/serial0-0/bluetooth/hci1");
       },
       {Plain("rfcomm0"), Plain("rfcomm1")}},
      {"bound rfcomm and gadget serial ports have no device behind them",
       [](SysfsTree& t) {
         // `rfcomm bind` and the gadget serial function make their ttys
         // before anything is connected; opening the node connects them.
         for (const char* name :
              {"rfcomm0", "rfcomm1", "ttyGS0", "ttyGS", "rfcommX", "tty1", "console", "ptmx"}) {
           // Names alone decide here, and a number is required: ttyGS and rfcommX are left out
           // while ttyGS0 is kept.
           t.AddVirtualTty(name);
         }
         // The sysfs entry stays, but without a node in /dev there is nothing to open, so rfcomm1
         // is not listed.
         fs::remove(t.Dev() / "rfcomm1");
       },
       {Plain("rfcomm0"), Plain("ttyGS0")}},
      {"adapter without texts behind a hub: nothing above the device",
       [](SysfsTree& t) {
         AddRootHub(t);
         // The hub has texts and the adapter behind it has none. The search must stop at the
         // nearest USB device, or the port would be given the hub's manufacturer and product.
         AddUsbDevice(t, kHub1, "05e3", "0610", {std::nullopt, "GenesysLogic\n", "USB2.1 Hub\n"});
         AddUsbInterface(t, kHub1 + "/1-1:1.0", "00", "09");
         AddUsbDevice(t, kHub1 + "/1-1.2", "067b", "2303", {});
         AddUsbInterface(t, kHub1 + "/1-1.2/1-1.2:1.0", "00", "ff");
         AddUsbSerialTty(t, "ttyUSB0", kHub1 + "/1-1.2/1-1.2:1.0");
       },
       {Usb("ttyUSB0", "067b", "2303", 0, {})}},
      {"virtual consoles, console, ptmx and ptys are not ports",
       [](SysfsTree& t) {
         for (const char* name : {"tty", "tty0", "tty1", "tty63", "console", "ptmx", "ptyp0"}) {
           t.AddVirtualTty(name);
         }
         // With one real port in the tree, a scan that finds nothing at all fails as well.
         AddOnBoardUart(t);
       },
       {Plain("ttyS0")}},
      {"kernel console on a serial port is not listed",
       [](SysfsTree& t) {
         // Booted with console=ttyS0: opening it would put the console in
         // raw mode under the kernel's feet.
         AddOnBoardUart(t);
         const std::string second = "pnp0/00:00/00:00:0/00:00:0.1";
         t.AddDevice(second, "serial-base");
         // The same kind of port as ttyS0, so that being named in the console list is the only
         // reason to drop one and keep the other.
         t.AddTty("ttyS1", second, {{"type", "4\n"}});
         t.AddVirtualTty("console");
         t.WriteFile("devices/virtual/tty/console/active", "tty0 ttyS0\n");
       },
       {Plain("ttyS1")}},
      {"several kernel consoles, USB and on-board, none listed",
       [](SysfsTree& t) {
         AddFtdi(t);
         AddUsbSerialTty(t, "ttyUSB0", kIf10);
         AddOnBoardUart(t);
         const std::string second = "pnp0/00:00/00:00:0/00:00:0.1";
         t.AddDevice(second, "serial-base");
         t.AddTty("ttyS1", second, {{"type", "4\n"}});
         t.AddVirtualTty("console");
         // Every name in the list counts, whatever its place or kind. That removes ttyUSB0 and
         // ttyS1 and leaves ttyS0.
         t.WriteFile("devices/virtual/tty/console/active", "ttyUSB0 ttyS1 tty0\n");
       },
       {Plain("ttyS0")}},
      {"console without an active file leaves every port listed",
       [](SysfsTree& t) {
         AddOnBoardUart(t);
         t.AddVirtualTty("console");
       },
       {Plain("ttyS0")}},
      {"no ports at all",
       [](SysfsTree& t) {
         t.AddVirtualTty("tty0");
         t.AddVirtualTty("ptmx");
       },
       {}},
      {"ttyUSB without a /dev node has no callout path",
       [](SysfsTree& t) {
         AddFtdi(t);
         t.AddDevice(kIf10 + "/ttyUSB0", "usb-serial");
         // Spelled out instead of using AddUsbSerialTty, because the last argument is what leaves
         // out the /dev node.
         t.AddTty("ttyUSB0", kIf10 + "/ttyUSB0", {}, false);
       },
       {}},
      {"crafted: device link out of the tree",
       [](SysfsTree& t) {
         AddOnBoardUart(t);
         t.AddVirtualTty("ttyEVIL");
         t.Link("devices/virtual/tty/ttyEVIL/device", t.Outside());
       },
       {Plain("ttyS0")}},
      {"crafted: class entry out of the tree",
       [](SysfsTree& t) {
         fs::create_directories(t.Outside() / "ttyEVIL");
         // The outside entry leads back to a directory inside the tree, so checking only where
         // `device` ends up would accept it. The class entry itself must be checked.
         fs::create_directory_symlink(t.Sys() / "devices", t.Outside() / "ttyEVIL" / "device");
         t.Link("class/tty/ttyEVIL", t.Outside() / "ttyEVIL");
         // With the node present, a missing /dev entry cannot be the reason why the port is left
         // out.
         std::ofstream(t.Dev() / "ttyEVIL").put('\0');
       },
       {}},
      {"crafted: tty directory linked out of the tree",
       [](SysfsTree& t) {
         // The class entry is a plain link inside the tree, but the tty
         // directory it names is itself a link to a directory outside,
         // whose `type` and `device` must never be read.
         const std::string port = "platform/serial8250/serial8250:0/serial8250:0.9";
         t.AddDevice(port, "serial-base");
         const fs::path outside = t.Outside() / "ttyS9";
         fs::create_directories(outside);
         std::ofstream(outside / "type") << "4\n";
         // Resolved as text from tty/ttyS9 in the tree, this target names the port device added
         // above. Followed on disk, it starts from the outside directory and leads elsewhere.
         fs::create_directory_symlink("../../serial8250:0.9", outside / "device");
         t.Link("devices/platform/serial8250/serial8250:0/tty/ttyS9", outside);
         t.Link("class/tty/ttyS9", t.Sys() / "devices/platform/serial8250/serial8250:0/tty/ttyS9");
         std::ofstream(t.Dev() / "ttyS9").put('\0');
       },
       {}},
      {"crafted: console list linked out of the tree is not read",
       [](SysfsTree& t) {
         AddOnBoardUart(t);
         t.AddVirtualTty("console");
         std::ofstream(t.Outside() / "active") << "ttyS0\n";
         // If the list were read through the link, ttyS0 would count as a console and vanish, so
         // its presence in the result shows that the link was not followed.
         t.Link("devices/virtual/tty/console/active", t.Outside() / "active");
       },
       {Plain("ttyS0")}},
      {"crafted: attributes linked out of the tree are not read",
       [](SysfsTree& t) {
         AddRootHub(t);
         AddUsbDevice(t, kHub1, "0403", "6001", {std::nullopt, "FTDI\n", std::nullopt});
         AddUsbInterface(t, kIf10, "00", "ff");
         AddUsbSerialTty(t, "ttyUSB0", kIf10);
         std::ofstream(t.Outside() / "secret") << "secret\n";
         t.Link("devices/" + kHub1 + "/serial", t.Outside() / "secret");
         // This target lies inside the tree and is refused all the same: an attribute that is a
         // link gives no text, wherever it points.
         t.Link("devices/" + kHub1 + "/product", t.Sys() / "devices" / kRootHub / "product");
       },
       {Usb("ttyUSB0", "0403", "6001", 0, {std::nullopt, "FTDI", std::nullopt})}},
  };
  return cases;
}

}  // namespace sysfs_test
