#include "platform/sysfs/sysfs_registry.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/sysfs/snapshot_text.h"
#include "tests/platform/sysfs/sysfs_tree.h"

namespace {

namespace fs = std::filesystem;
using sysfs_test::AddRootHub;
using sysfs_test::AddUsbDevice;
using sysfs_test::AddUsbInterface;
using sysfs_test::AddUsbSerialTty;
using sysfs_test::kRootHub;
using sysfs_test::SysfsTree;

std::string Serial(const std::string& name, bool withCallout = true) {
  return std::string("IOSerialBSDClient") +
         (withCallout ? " IOCalloutDevice=\"/dev/" + name + "\"" : "") + " IOTTYDevice=\"" + name +
         "\"";
}

std::string Interface(int number, int interfaceClass) {
  return "IOUSBHostInterface bInterfaceClass=" + std::to_string(interfaceClass) +
         " bInterfaceNumber=" + std::to_string(number);
}

const std::string kPort = "IOService";
const std::string kHub1 = kRootHub + "/1-1";
const std::string kIf10 = kHub1 + "/1-1:1.0";
const std::string kFtdi =
    "IOUSBHostDevice USB Product Name=\"FT232R USB UART\" USB Serial Number=\"A50285BI\" "
    "USB Vendor Name=\"FTDI\" idProduct=24577 idVendor=1027";

void AddFtdi(SysfsTree& t) {
  AddRootHub(t);
  AddUsbDevice(t, kHub1, "0403", "6001", {"A50285BI\n", "FTDI\n", "FT232R USB UART\n"});
  AddUsbInterface(t, kIf10, "00", "ff");
}

void AddOnBoardUart(SysfsTree& t) {
  const std::string port = "pnp0/00:00/00:00:0/00:00:0.0";
  t.AddDevice(port, "serial-base");
  t.AddTty("ttyS0", port, {{"type", "4\n"}});
}

struct SnapshotCase {
  const char* name;
  std::function<void(SysfsTree&)> build;
  // What DescribeSerialNodes gives, and how many entries there are in all
  // (shared USB entries counted once, nothing above a USB device).
  std::vector<std::string> nodes;
  std::size_t entryCount;
};

const SnapshotCase kCases[] = {
    {"FTDI adapter with all texts",
     [](SysfsTree& t) {
       AddFtdi(t);
       AddUsbSerialTty(t, "ttyUSB0", kIf10);
     },
     {Serial("ttyUSB0") + " > " + kPort + " > " + Interface(0, 255) + " > " + kFtdi},
     4},
    {"CH340 without serial or manufacturer",
     [](SysfsTree& t) {
       AddRootHub(t);
       AddUsbDevice(t, kHub1, "1a86", "7523", {std::nullopt, std::nullopt, "USB2.0-Serial\n"});
       AddUsbInterface(t, kIf10, "00", "ff");
       AddUsbSerialTty(t, "ttyUSB0", kIf10);
     },
     {Serial("ttyUSB0") + " > " + kPort + " > " + Interface(0, 255) +
      " > IOUSBHostDevice USB Product Name=\"USB2.0-Serial\" idProduct=29987 idVendor=6790"},
     4},
    {"CDC-ACM device: tty right under the interface",
     [](SysfsTree& t) {
       AddRootHub(t);
       AddUsbDevice(t, kHub1, "2341", "0043",
                    {"75735323330351F0D1D2\n", "Arduino (www.arduino.cc)\n", std::nullopt});
       AddUsbInterface(t, kIf10, "00", "02");
       AddUsbInterface(t, kHub1 + "/1-1:1.1", "01", "0a");
       t.AddTty("ttyACM0", kIf10);
     },
     {Serial("ttyACM0") + " > " + Interface(0, 2) +
      " > IOUSBHostDevice USB Serial Number=\"75735323330351F0D1D2\" USB Vendor "
      "Name=\"Arduino (www.arduino.cc)\" idProduct=67 idVendor=9025"},
     3},
    {"dual-port adapter shares its device",
     [](SysfsTree& t) {
       AddRootHub(t);
       AddUsbDevice(t, kHub1, "0403", "6010", {"FT4XZ2B5\n", "FTDI\n", "Dual RS232-HS\n"});
       AddUsbInterface(t, kIf10, "00", "ff");
       AddUsbInterface(t, kHub1 + "/1-1:1.1", "01", "ff");
       AddUsbSerialTty(t, "ttyUSB0", kIf10);
       AddUsbSerialTty(t, "ttyUSB1", kHub1 + "/1-1:1.1");
     },
     {Serial("ttyUSB0") + " > " + kPort + " > " + Interface(0, 255) +
          " > IOUSBHostDevice USB Product Name=\"Dual RS232-HS\" USB Serial Number=\"FT4XZ2B5\" "
          "USB Vendor Name=\"FTDI\" idProduct=24592 idVendor=1027",
      Serial("ttyUSB1") + " > " + kPort + " > " + Interface(1, 255) +
          " > IOUSBHostDevice USB Product Name=\"Dual RS232-HS\" USB Serial Number=\"FT4XZ2B5\" "
          "USB Vendor Name=\"FTDI\" idProduct=24592 idVendor=1027"},
     7},
    {"composite device with two ACM functions",
     [](SysfsTree& t) {
       AddRootHub(t);
       AddUsbDevice(t, kHub1, "1209", "5bf0", {"DEADBEEF\n", "Example\n", "Dual CDC\n"});
       for (const char* n : {"0", "1", "2", "3"}) {
         AddUsbInterface(t, kHub1 + "/1-1:1." + n, std::string("0") + n,
                         std::string(n) == "0" || std::string(n) == "2" ? "02" : "0a");
       }
       t.AddTty("ttyACM0", kIf10);
       t.AddTty("ttyACM1", kHub1 + "/1-1:1.2");
     },
     {Serial("ttyACM0") + " > " + Interface(0, 2) +
          " > IOUSBHostDevice USB Product Name=\"Dual CDC\" USB Serial Number=\"DEADBEEF\" USB "
          "Vendor Name=\"Example\" idProduct=23536 idVendor=4617",
      Serial("ttyACM1") + " > " + Interface(2, 2) +
          " > IOUSBHostDevice USB Product Name=\"Dual CDC\" USB Serial Number=\"DEADBEEF\" USB "
          "Vendor Name=\"Example\" idProduct=23536 idVendor=4617"},
     5},
    {"tty on a CDC data interface, class written \"0a\"",
     [](SysfsTree& t) {
       AddRootHub(t);
       AddUsbDevice(t, kHub1, "0483", "5740", {"207A3B5B4E4B\n", std::nullopt, std::nullopt});
       AddUsbInterface(t, kHub1 + "/1-1:1.1", "01", "0a");
       t.AddTty("ttyACM0", kHub1 + "/1-1:1.1");
     },
     {Serial("ttyACM0") + " > " + Interface(1, 10) +
      " > IOUSBHostDevice USB Serial Number=\"207A3B5B4E4B\" idProduct=22336 idVendor=1155"},
     3},
    {"non-ASCII manufacturer and a product of a few hundred bytes",
     [](SysfsTree& t) {
       AddRootHub(t);
       AddUsbDevice(t, kHub1, "10c4", "ea60",
                    {std::nullopt, "M\xc3\xbcller \xc3\x89lectronique\n",
                     std::string(120, 'P') + "\xe2\x82\xac" + std::string(200, 'Q') + "\n"});
       AddUsbInterface(t, kIf10, "00", "ff");
       AddUsbSerialTty(t, "ttyUSB0", kIf10);
     },
     {Serial("ttyUSB0") + " > " + kPort + " > " + Interface(0, 255) +
      " > IOUSBHostDevice USB Product Name=\"" + std::string(120, 'P') + "\xe2\x82\xac" +
      std::string(200, 'Q') +
      "\" USB Vendor Name=\"M\xc3\xbcller \xc3\x89lectronique\" idProduct=60000 idVendor=4292"},
     4},
    {"product with invalid UTF-8 is left out, the rest kept",
     [](SysfsTree& t) {
       AddRootHub(t);
       AddUsbDevice(t, kHub1, "067b", "2303",
                    {"12345678\n", "Prolific Technology Inc.\n", "Serial\xff\xfe\n"});
       AddUsbInterface(t, kIf10, "00", "ff");
       AddUsbSerialTty(t, "ttyUSB0", kIf10);
     },
     {Serial("ttyUSB0") + " > " + kPort + " > " + Interface(0, 255) +
      " > IOUSBHostDevice USB Serial Number=\"12345678\" USB Vendor Name=\"Prolific Technology "
      "Inc.\" idProduct=8963 idVendor=1659"},
     4},
    {"empty serial file is an empty text",
     [](SysfsTree& t) {
       AddRootHub(t);
       AddUsbDevice(t, kHub1, "0403", "6001", {"", "FTDI\n", "\n"});
       AddUsbInterface(t, kIf10, "00", "ff");
       AddUsbSerialTty(t, "ttyUSB0", kIf10);
     },
     {Serial("ttyUSB0") + " > " + kPort + " > " + Interface(0, 255) +
      " > IOUSBHostDevice USB Product Name=\"\" USB Serial Number=\"\" USB Vendor Name=\"FTDI\" "
      "idProduct=24577 idVendor=1027"},
     4},
    {"on-board UART listed, phantom 8250 ports skipped",
     [](SysfsTree& t) {
       AddOnBoardUart(t);
       for (const char* n : {"1", "2", "3"}) {
         const std::string port = std::string("platform/serial8250/serial8250:0/serial8250:0.") + n;
         t.AddDevice(port, "serial-base");
         t.AddTty(std::string("ttyS") + n, port, {{"type", "0\n"}});
       }
     },
     {Serial("ttyS0") + " > " + kPort},
     2},
    {"rfcomm ports carry no USB identity, even over a USB adapter",
     [](SysfsTree& t) {
       AddRootHub(t);
       AddUsbDevice(t, kHub1, "8087", "0029", {"BT0001\n", "Intel Corp.\n", "Bluetooth Adapter\n"});
       AddUsbInterface(t, kIf10, "00", "e0");
       const std::string hci = kIf10 + "/bluetooth/hci0";
       t.AddDevice(hci, "bluetooth");
       t.AddDevice(hci + "/hci0:256", "bluetooth");
       t.AddTty("rfcomm0", hci + "/hci0:256");
       t.AddDevice("platform/serial0/serial0-0/bluetooth/hci1", "bluetooth");
       t.AddTty("rfcomm1", "platform/serial0/serial0-0/bluetooth/hci1");
     },
     {Serial("rfcomm0") + " > " + kPort, Serial("rfcomm1") + " > " + kPort},
     4},
    {"adapter without texts behind a hub: nothing above the device",
     [](SysfsTree& t) {
       AddRootHub(t);
       AddUsbDevice(t, kHub1, "05e3", "0610", {std::nullopt, "GenesysLogic\n", "USB2.1 Hub\n"});
       AddUsbInterface(t, kHub1 + "/1-1:1.0", "00", "09");
       AddUsbDevice(t, kHub1 + "/1-1.2", "067b", "2303", {});
       AddUsbInterface(t, kHub1 + "/1-1.2/1-1.2:1.0", "00", "ff");
       AddUsbSerialTty(t, "ttyUSB0", kHub1 + "/1-1.2/1-1.2:1.0");
     },
     {Serial("ttyUSB0") + " > " + kPort + " > " + Interface(0, 255) +
      " > IOUSBHostDevice idProduct=8963 idVendor=1659"},
     4},
    {"virtual consoles, console, ptmx and ptys are not ports",
     [](SysfsTree& t) {
       for (const char* name : {"tty", "tty0", "tty1", "tty63", "console", "ptmx", "ptyp0"}) {
         t.AddVirtualTty(name);
       }
       AddOnBoardUart(t);
     },
     {Serial("ttyS0") + " > " + kPort},
     2},
    {"no ports at all",
     [](SysfsTree& t) {
       t.AddVirtualTty("tty0");
       t.AddVirtualTty("ptmx");
     },
     {},
     0},
    {"ttyUSB without a /dev node has no callout path",
     [](SysfsTree& t) {
       AddFtdi(t);
       t.AddDevice(kIf10 + "/ttyUSB0", "usb-serial");
       t.AddTty("ttyUSB0", kIf10 + "/ttyUSB0", {}, false);
     },
     {Serial("ttyUSB0", false) + " > " + kPort + " > " + Interface(0, 255) + " > " + kFtdi},
     4},
    {"crafted: device link out of the tree",
     [](SysfsTree& t) {
       AddOnBoardUart(t);
       t.AddVirtualTty("ttyEVIL");
       t.Link("devices/virtual/tty/ttyEVIL/device", t.Outside());
     },
     {Serial("ttyS0") + " > " + kPort},
     2},
    {"crafted: class entry out of the tree",
     [](SysfsTree& t) {
       fs::create_directories(t.Outside() / "ttyEVIL");
       fs::create_directory_symlink(t.Sys() / "devices", t.Outside() / "ttyEVIL" / "device");
       t.Link("class/tty/ttyEVIL", t.Outside() / "ttyEVIL");
       std::ofstream(t.Dev() / "ttyEVIL").put('\0');
     },
     {},
     0},
    {"crafted: attributes linked out of the tree are not read",
     [](SysfsTree& t) {
       AddRootHub(t);
       AddUsbDevice(t, kHub1, "0403", "6001", {std::nullopt, "FTDI\n", std::nullopt});
       AddUsbInterface(t, kIf10, "00", "ff");
       AddUsbSerialTty(t, "ttyUSB0", kIf10);
       std::ofstream(t.Outside() / "secret") << "secret\n";
       t.Link("devices/" + kHub1 + "/serial", t.Outside() / "secret");
       t.Link("devices/" + kHub1 + "/product", t.Sys() / "devices" / kRootHub / "product");
     },
     {Serial("ttyUSB0") + " > " + kPort + " > " + Interface(0, 255) +
      " > IOUSBHostDevice USB Vendor Name=\"FTDI\" idProduct=24577 idVendor=1027"},
     4},
};

TEST(SysfsRegistryTest, BuildsTheSnapshotFromTheTree) {
  for (const SnapshotCase& c : kCases) {
    SCOPED_TRACE(c.name);
    SysfsTree tree;
    c.build(tree);
    const auto snapshot = platform::ReadSysfsRegistry(tree.Sys(), tree.Dev());
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(sysfs_test::DescribeSerialNodes(*snapshot), c.nodes);
    EXPECT_EQ(snapshot->entries.size(), c.entryCount);
  }
}

std::vector<std::string> TtyNames(const platform::RegistrySnapshot& snapshot) {
  std::vector<std::string> names;
  for (const auto& entry : snapshot.entries) {
    if (entry.classes.front() == "IOSerialBSDClient") {
      names.push_back(std::get<std::string>(entry.properties.at("IOTTYDevice")));
    }
  }
  return names;
}

TEST(SysfsRegistryTest, ListsPortsWithNumbersInNamesComparedAsNumbers) {
  SysfsTree tree;
  AddRootHub(tree);
  std::vector<std::string> expected = {"ttyACM0", "ttyS0"};
  for (int i = 0; i <= 11; ++i) expected.push_back("ttyUSB" + std::to_string(i));
  for (int i : {7, 11, 0, 10, 2, 1, 9, 3, 8, 4, 6, 5}) {
    const std::string device = kRootHub + "/1-" + std::to_string(i + 1);
    const std::string interface = device + "/1-" + std::to_string(i + 1) + ":1.0";
    AddUsbDevice(tree, device, "0403", "6001", {});
    AddUsbInterface(tree, interface, "00", "ff");
    AddUsbSerialTty(tree, "ttyUSB" + std::to_string(i), interface);
  }
  AddOnBoardUart(tree);
  AddUsbDevice(tree, kRootHub + "/1-13", "2341", "0043", {});
  AddUsbInterface(tree, kRootHub + "/1-13/1-13:1.0", "00", "02");
  tree.AddTty("ttyACM0", kRootHub + "/1-13/1-13:1.0");

  const auto snapshot = platform::ReadSysfsRegistry(tree.Sys(), tree.Dev());
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(TtyNames(*snapshot), expected);
}

TEST(SysfsRegistryTest, EveryCallReadsTheTreeAfresh) {
  SysfsTree tree;
  AddFtdi(tree);
  const auto before = platform::ReadSysfsRegistry(tree.Sys(), tree.Dev());
  AddUsbSerialTty(tree, "ttyUSB0", kIf10);
  const auto after = platform::ReadSysfsRegistry(tree.Sys(), tree.Dev());
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(TtyNames(*before), std::vector<std::string>{});
  EXPECT_EQ(TtyNames(*after), std::vector<std::string>{"ttyUSB0"});
}

TEST(SysfsRegistryTest, NoSnapshotWithoutATtyClass) {
  SysfsTree tree;
  EXPECT_FALSE(platform::ReadSysfsRegistry(tree.Outside() / "missing", tree.Dev()).has_value());
  fs::remove_all(tree.Sys() / "class");
  EXPECT_FALSE(platform::ReadSysfsRegistry(tree.Sys(), tree.Dev()).has_value());
}

// The machine's own ports differ from machine to machine; what holds on
// every one is that a listed callout path is really there.
TEST(SysfsRegistryTest, MachineCalloutPathsExist) {
  std::error_code error;
  if (!fs::is_directory("/sys/class/tty", error)) GTEST_SKIP() << "no sysfs tty class here";
  const auto snapshot = platform::SysfsRegistrySource()();
  ASSERT_TRUE(snapshot.has_value());
  sysfs_test::DescribeSerialNodes(*snapshot);  // checks the parent chains
  for (const auto& entry : snapshot->entries) {
    const auto callout = entry.properties.find("IOCalloutDevice");
    if (callout == entry.properties.end()) continue;
    const auto& path = std::get<std::string>(callout->second);
    EXPECT_TRUE(fs::exists(path, error)) << path;
  }
}

}  // namespace
