/*
 * Checks the reader that turns a sysfs tree into a registry snapshot. The tests build a tree of
 * their own, hand its Sys and Dev paths to ReadSysfsRegistry and compare the result; the last one
 * reads the real machine instead. An empty optional means that there was no tty class to read,
 * while a tree without ports still gives a snapshot.
 */
#include "platform/sysfs/sysfs_registry.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/sysfs/snapshot_text.h"
#include "tests/platform/sysfs/sysfs_cases.h"
#include "tests/platform/sysfs/sysfs_tree.h"

namespace {

namespace fs = std::filesystem;
using sysfs_test::SysfsTree;

TEST(SysfsRegistryTest, BuildsTheSnapshotFromTheTree) {
  for (const sysfs_test::TreeCase& c : sysfs_test::TreeCases()) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so nothing built for one shows up in the next.
    SysfsTree tree;
    c.build(tree);
    const auto snapshot = platform::ReadSysfsRegistry(tree.Sys(), tree.Dev());
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(sysfs_test::DescribeSerialNodes(*snapshot), c.nodes);
    // The text above covers serial nodes and their ancestors only. The count also catches entries
    // outside those chains and a shared parent that was stored twice.
    EXPECT_EQ(snapshot->entries.size(), c.entryCount);
  }
}

std::vector<std::string> TtyNames(const platform::RegistrySnapshot& snapshot) {
  std::vector<std::string> names;
  for (const auto& entry : snapshot.entries) {
    // front() needs an entry with at least one class; DescribeSerialNodes, by contrast, accepts
    // entries without any.
    if (entry.classes.front() == "IOSerialBSDClient") {
      names.push_back(std::get<std::string>(entry.properties.at("IOTTYDevice")));
    }
  }
  return names;
}

// In such an order ttyUSB2 comes before ttyUSB10, which plain text order would turn round.
TEST(SysfsRegistryTest, ListsPortsWithNumbersInNamesComparedAsNumbers) {
  SysfsTree tree;
  const std::vector<std::string> expected = sysfs_test::AddPortsOutOfOrder(tree);
  const auto snapshot = platform::ReadSysfsRegistry(tree.Sys(), tree.Dev());
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(TtyNames(*snapshot), expected);
}

TEST(SysfsRegistryTest, EveryCallReadsTheTreeAfresh) {
  SysfsTree tree;
  const std::string interface = sysfs_test::AddFtdi(tree);
  // The adapter is there but has no tty yet, so this snapshot must exist and list no port.
  const auto before = platform::ReadSysfsRegistry(tree.Sys(), tree.Dev());
  sysfs_test::AddUsbSerialTty(tree, "ttyUSB0", interface);
  const auto after = platform::ReadSysfsRegistry(tree.Sys(), tree.Dev());
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(TtyNames(*before), std::vector<std::string>{});
  EXPECT_EQ(TtyNames(*after), std::vector<std::string>{"ttyUSB0"});
}

TEST(SysfsRegistryTest, NoSnapshotWithoutATtyClass) {
  SysfsTree tree;
  EXPECT_FALSE(platform::ReadSysfsRegistry(tree.Outside() / "missing", tree.Dev()).has_value());
  // Takes the tty class away together with its parent directory, while the Sys path itself still
  // exists.
  fs::remove_all(tree.Sys() / "class");
  EXPECT_FALSE(platform::ReadSysfsRegistry(tree.Sys(), tree.Dev()).has_value());
}

// The machine's own ports differ from machine to machine; what holds on
// every one is that a listed callout path is really there.
TEST(SysfsRegistryTest, MachineCalloutPathsExist) {
  std::error_code error;
  // With an error code argument the call returns false for a missing path or a failed lookup
  // instead of throwing.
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
