/*
 * Runs the sysfs scan and compares what it lists with expected ports. Fake trees are built fresh
 * for each case in a SysfsTree, scanned through Scan, and both sides are turned into text by the
 * Show functions, so a mismatch prints every compared field. Kept works out independently what a
 * filtered scan should leave. The last test reads the running machine's own sysfs instead, and so
 * checks only properties that hold whatever ports are there.
 */
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "ports/com_port_scanner.h"
#include "ports/sysfs/sysfs_ports.h"
#include "tests/ports/sysfs/sysfs_cases.h"
#include "tests/ports/sysfs/sysfs_tree.h"

// The sysfs scan over fake trees, and over the machine's own.
namespace {

namespace fs = std::filesystem;
using sysfs_test::SysfsTree;

// Quotes keep an empty text apart from a missing one: the first shows as "" and the second as
// absent.
std::string Show(const std::optional<std::string>& text) {
  return text ? '"' + *text + '"' : "absent";
}

std::string Show(const ComPortInfo& port) {
  return port.com + " friendlyName=" + port.friendlyName + " vid=" + Show(port.vid) +
         " pid=" + Show(port.pid) +
         " interface=" + (port.interface ? std::to_string(*port.interface) : "absent") +
         " serialNumber=" + Show(port.serialNumber) + " manufacturer=" + Show(port.manufacturer) +
         " product=" + Show(port.product) + " hardwareId=\"" + port.hardwareId + '"';
}

std::vector<std::string> ShowAll(const std::vector<ComPortInfo>& ports) {
  std::vector<std::string> shown;
  for (const ComPortInfo& port : ports) shown.push_back(Show(port));
  return shown;
}

// The expected ports that a scan filtered by `vid` (and `pid`, when not
// empty) keeps.
std::vector<std::string> Kept(const std::vector<ComPortInfo>& ports, const std::string& vid,
                              const std::string& pid) {
  std::vector<std::string> kept;
  for (const ComPortInfo& port : ports) {
    // An absent vid or pid equals no string, so ports without USB ids drop out. The comparison is
    // case-sensitive, so callers pass the ids exactly as the case spells them.
    if (port.vid == vid && (pid.empty() || port.pid == pid)) kept.push_back(Show(port));
  }
  return kept;
}

std::string Upper(std::string text) {
  // Going through unsigned char matters because toupper is undefined for negative values other
  // than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> Scan(const SysfsTree& tree, const std::string& vid = "",
                              const std::string& pid = "") {
  return ShowAll(portable::sysfs::ScanTree(tree.Sys(), tree.Dev(), vid, pid));
}

TEST(SysfsScanTest, ScansEachTreeIntoItsPorts) {
  for (const sysfs_test::TreeCase& c : sysfs_test::TreeCases()) {
    SCOPED_TRACE(c.name);
    SysfsTree tree;
    c.build(tree);

    EXPECT_EQ(Scan(tree), ShowAll(c.ports));
    // A pid without a vid filters nothing, so the full list must come back.
    EXPECT_EQ(Scan(tree, "", "ffff"), ShowAll(c.ports));
    // No port in the cases may use vendor id ffff, or this expectation fails.
    EXPECT_EQ(Scan(tree, "ffff", ""), std::vector<std::string>{});
    for (const ComPortInfo& port : c.ports) {
      if (!port.vid || !port.pid) continue;
      // The scan gets the id in upper case while Kept gets the case's own spelling, which shows
      // that filters ignore case.
      EXPECT_EQ(Scan(tree, Upper(*port.vid), ""), Kept(c.ports, *port.vid, ""));
      EXPECT_EQ(Scan(tree, *port.vid, Upper(*port.pid)), Kept(c.ports, *port.vid, *port.pid));
    }
  }
}

TEST(SysfsScanTest, ListsPortsInNameOrder) {
  SysfsTree tree;
  std::vector<std::string> expected;
  for (const std::string& name : sysfs_test::AddPortsOutOfOrder(tree)) {
    expected.push_back("/dev/" + name);
  }
  std::vector<std::string> listed;
  for (const ComPortInfo& port : portable::sysfs::ScanTree(tree.Sys(), tree.Dev(), "", "")) {
    listed.push_back(port.com);
  }
  EXPECT_EQ(listed, expected);
}

TEST(SysfsScanTest, EveryScanReadsTheTreeAfresh) {
  SysfsTree tree;
  const std::string interface = sysfs_test::AddFtdi(tree);
  // A USB device and interface alone are not a port; only the tty added next makes one.
  EXPECT_EQ(Scan(tree).size(), 0u);
  sysfs_test::AddUsbSerialTty(tree, "ttyUSB0", interface);
  EXPECT_EQ(Scan(tree).size(), 1u);
}

TEST(SysfsScanTest, NothingWithoutATtyClass) {
  SysfsTree tree;
  sysfs_test::AddOnBoardUart(tree);
  EXPECT_EQ(Scan(tree).size(), 1u);
  // A root that does not exist must give an empty list, not an exception.
  EXPECT_TRUE(portable::sysfs::ScanTree(tree.Outside() / "missing", tree.Dev(), "", "").empty());
  fs::remove_all(tree.Sys() / "class");
  EXPECT_TRUE(Scan(tree).empty());
}

// The machine's own ports differ from machine to machine; what holds on
// every one is that a listed port is really there, and is not where the
// kernel writes its console (a machine booted with console=ttyS0 has one).
TEST(SysfsScanTest, MachinePortsExistAndNoneIsTheConsole) {
  std::error_code error;
  if (!fs::is_directory("/sys/class/tty", error)) GTEST_SKIP() << "no sysfs tty class here";
  std::set<std::string> consoles;
  std::ifstream active("/sys/class/tty/console/active");
  // The file holds names separated by whitespace. If it cannot be opened, the first read fails and
  // the set stays empty.
  for (std::string name; active >> name;) consoles.insert("/dev/" + name);
  for (const ComPortInfo& port : ComPortScanner::Scan("", "")) {
    EXPECT_EQ(port.com.rfind("/dev/", 0), 0u) << port.com;
    EXPECT_TRUE(fs::exists(port.com, error)) << port.com;
    EXPECT_EQ(consoles.count(port.com), 0u) << port.com << " is a kernel console";
  }
}

}  // namespace
