/*
 * Runs the port scanner over snapshots read from sysfs trees and compares the ports it lists with
 * the expected ones. A registry source is installed for the length of the scans; after its removal
 * the accounting must be back where it was before. Ports are compared as text, so a mismatch
 * prints readable values. The source reads the tree when it is called, so a tree has to outlive
 * the TreeRegistry made from it.
 */
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accounting.h"
#include "platform/scoped_registry_source.h"
#include "platform/sysfs/sysfs_registry.h"
#include "ports/com_port_scanner.h"
#include "tests/platform/sysfs/sysfs_cases.h"
#include "tests/platform/sysfs/sysfs_tree.h"
#include "tests/support/registry_test.h"

// The real scanner, through the IOKit/CoreFoundation stand-in, over the
// snapshots that sysfs trees give.
namespace {

namespace fs = std::filesystem;
using sysfs_test::SysfsTree;

// The quotes keep an empty text, a missing one and the text absent itself apart.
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
    // An optional without a value never equals a string, so ports without a vendor id drop out.
    // The comparison is exact, so ids must be passed as the expected ports spell them.
    if (port.vid == vid && (pid.empty() || port.pid == pid)) kept.push_back(Show(port));
  }
  return kept;
}

std::string Upper(std::string text) {
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Installs the sysfs reader on `tree` for the life of the object and checks
// at its end that the scans released everything they obtained.
class TreeRegistry {
 public:
  explicit TreeRegistry(const SysfsTree& tree)
      : before_(platform::ReadAccounting()),
        source_([&tree] { return platform::ReadSysfsRegistry(tree.Sys(), tree.Dev()); }) {}
  ~TreeRegistry() {
    // Members are destroyed only after the destructor's body, so the source is removed by hand to
    // have it gone before the balance is checked.
    source_.reset();
    registry_fixture::ExpectRegistryBalanced(before_);
  }

 private:
  // Declared before source_ and therefore initialised first: the reading must be taken before the
  // source is installed.
  platform::Accounting before_;
  std::optional<platform::ScopedRegistrySource> source_;
};

TEST(SysfsScanTest, ScansEachTreeIntoItsPorts) {
  for (const sysfs_test::TreeCase& c : sysfs_test::TreeCases()) {
    SCOPED_TRACE(c.name);
    SysfsTree tree;
    c.build(tree);
    TreeRegistry registry(tree);

    EXPECT_EQ(ShowAll(ComPortScanner::Scan("", "")), ShowAll(c.ports));
    // A product filter has no effect without a vendor filter, so this gives the full list. The
    // next line relies on no case having a port with vendor id ffff.
    EXPECT_EQ(ShowAll(ComPortScanner::Scan("", "ffff")), ShowAll(c.ports));
    EXPECT_EQ(ShowAll(ComPortScanner::Scan("ffff", "")), std::vector<std::string>{});
    for (const ComPortInfo& port : c.ports) {
      if (!port.vid || !port.pid) continue;
      // Upper makes 0A5C out of 0a5c, while the expected side keeps the port's own spelling, so
      // the scanner has to ignore case to match.
      EXPECT_EQ(ShowAll(ComPortScanner::Scan(Upper(*port.vid), "")), Kept(c.ports, *port.vid, ""));
      EXPECT_EQ(ShowAll(ComPortScanner::Scan(*port.vid, Upper(*port.pid))),
                Kept(c.ports, *port.vid, *port.pid));
    }
  }
}

TEST(SysfsScanTest, ListsPortsInNameOrder) {
  SysfsTree tree;
  std::vector<std::string> expected;
  // The names come back in the order the scan must list them, whatever order the ports were
  // created in.
  for (const std::string& name : sysfs_test::AddPortsOutOfOrder(tree)) {
    expected.push_back("/dev/" + name);
  }
  TreeRegistry registry(tree);
  std::vector<std::string> listed;
  for (const ComPortInfo& port : ComPortScanner::Scan("", "")) listed.push_back(port.com);
  EXPECT_EQ(listed, expected);
}

TEST(SysfsScanTest, MachinePortsExist) {
  std::error_code error;
  if (!fs::is_directory("/sys/class/tty", error)) GTEST_SKIP() << "no sysfs tty class here";
  const platform::Accounting before = platform::ReadAccounting();
  {
    // The braces end the source's life before the balance is checked, the order TreeRegistry's
    // destructor keeps for the other tests.
    const platform::ScopedRegistrySource source(platform::SysfsRegistrySource());
    for (const ComPortInfo& port : ComPortScanner::Scan("", "")) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(port.com.rfind("/dev/", 0), 0u) << port.com;
      EXPECT_TRUE(fs::exists(port.com, error)) << port.com;
    }
  }
  registry_fixture::ExpectRegistryBalanced(before);
}

}  // namespace
