/*
 * Builds a throw-away directory that looks like sysfs, with a /dev directory beside it. AddDevice,
 * AddTty and AddVirtualTty turn kernel-style paths into directories, attribute files and symlinks
 * through WriteFile and Link, which create missing parent directories. The free functions add USB
 * devices, interfaces and usb-serial ports on top of those. Everything lives under one temporary
 * base directory, which the destructor removes.
 */
#include "tests/ports/sysfs/sysfs_tree.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace sysfs_test {
namespace fs = std::filesystem;

SysfsTree::SysfsTree() {
  std::string pattern = (fs::temp_directory_path() / "sysfs-tree-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in a null
  // character.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = buffer.data();
  sys_ = base_ / "sys";
  dev_ = base_ / "dev";
  fs::create_directories(sys_ / "class" / "tty");
  fs::create_directories(sys_ / "devices" / "virtual" / "tty");
  fs::create_directories(dev_);
  fs::create_directories(Outside());
}

SysfsTree::~SysfsTree() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(base_, ignored);
}

void SysfsTree::WriteFile(const std::string& path, const std::string& bytes) {
  const fs::path file = sys_ / path;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void SysfsTree::Link(const std::string& path, const fs::path& target) {
  const fs::path link = sys_ / path;
  fs::create_directories(link.parent_path());
  // The relative path is computed from the text alone. For example, class/tty/ttyS0 pointing at
  // devices/virtual/tty/ttyS0 gets the target ../../devices/virtual/tty/ttyS0. An existing link
  // makes create_symlink throw, so a name can be added only once per tree.
  fs::create_symlink(target.lexically_relative(link.parent_path()), link);
}

void SysfsTree::AddDevice(const std::string& path, const std::string& subsystem,
                          const Attributes& attributes) {
  const std::string directory = "devices/" + path;
  fs::create_directories(sys_ / directory);
  fs::create_directories(sys_ / "bus" / subsystem);
  Link(directory + "/subsystem", sys_ / "bus" / subsystem);
  for (const auto& [name, bytes] : attributes) WriteFile(directory + "/" + name, bytes);
}

void SysfsTree::AddTty(const std::string& name, const std::string& devicePath,
                       const Attributes& attributes, bool withDevNode) {
  // The tty gets its own directory below its device: ttyS0 on device X lands in
  // devices/X/tty/ttyS0.
  const std::string directory = "devices/" + devicePath + "/tty/" + name;
  WriteFile(directory + "/dev", "188:0\n");
  for (const auto& [attribute, bytes] : attributes) WriteFile(directory + "/" + attribute, bytes);
  Link(directory + "/device", sys_ / "devices" / devicePath);
  Link(directory + "/subsystem", sys_ / "class" / "tty");
  Link("class/tty/" + name, sys_ / directory);
  // An ordinary one-byte file takes the place of the device node, so the path exists but cannot be
  // used as a serial line.
  if (withDevNode) std::ofstream(dev_ / name).put('\0');
}

void SysfsTree::AddVirtualTty(const std::string& name) {
  const std::string directory = "devices/virtual/tty/" + name;
  WriteFile(directory + "/dev", "4:1\n");
  // No device link is made here, which is what sets this tty apart from one made by AddTty.
  Link(directory + "/subsystem", sys_ / "class" / "tty");
  Link("class/tty/" + name, sys_ / directory);
  std::ofstream(dev_ / name).put('\0');
}

void AddUsbDevice(SysfsTree& tree, const std::string& path, const std::string& idVendor,
                  const std::string& idProduct, const UsbStrings& strings) {
  Attributes attributes = {
      {"idVendor", idVendor + "\n"}, {"idProduct", idProduct + "\n"}, {"bDeviceClass", "00\n"}};
  // These texts are written as given, with no newline added, unlike the ids above.
  if (strings.serial) attributes["serial"] = *strings.serial;
  if (strings.manufacturer) attributes["manufacturer"] = *strings.manufacturer;
  if (strings.product) attributes["product"] = *strings.product;
  tree.AddDevice(path, "usb", attributes);
}

void AddUsbInterface(SysfsTree& tree, const std::string& path, const std::string& number,
                     const std::string& interfaceClass) {
  tree.AddDevice(path, "usb",
                 {{"bInterfaceNumber", number + "\n"},
                  {"bInterfaceClass", interfaceClass + "\n"},
                  {"bAlternateSetting", " 0\n"}});
}

void AddUsbSerialTty(SysfsTree& tree, const std::string& name, const std::string& interface) {
  // The port is a device of its own between interface and tty. The tty's device link therefore
  // leads to the port directory, and the interface is one level above it.
  tree.AddDevice(interface + "/" + name, "usb-serial", {{"port_number", "0\n"}});
  tree.AddTty(name, interface + "/" + name);
}

void AddRootHub(SysfsTree& tree) {
  AddUsbDevice(tree, kRootHub, "1d6b", "0002",
               {"0000:00:14.0\n", "Linux 6.1.0-18-amd64 xhci-hcd\n", "xHCI Host Controller\n"});
  AddUsbInterface(tree, kRootHub + "/1-0:1.0", "00", "09");
}

}  // namespace sysfs_test
