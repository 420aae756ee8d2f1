#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace sysfs_test {

// Attribute file name to its raw bytes (the kernel ends most with "\n").
using Attributes = std::map<std::string, std::string>;

// A throw-away sysfs tree and /dev directory laid out as the kernel lays
// them out: class/tty/<name> links into devices/..., each device directory
// with a `subsystem` link to its bus and each tty with a `device` link.
class SysfsTree {
 public:
  SysfsTree();
  ~SysfsTree();
  SysfsTree(const SysfsTree&) = delete;
  SysfsTree& operator=(const SysfsTree&) = delete;

  const std::filesystem::path& Sys() const { return sys_; }
  const std::filesystem::path& Dev() const { return dev_; }
  // A directory beside the tree, for things a crafted tree points at.
  std::filesystem::path Outside() const { return base_ / "outside"; }

  // The directory devices/<path>, on bus `subsystem`, holding `attributes`.
  void AddDevice(const std::string& path, const std::string& subsystem,
                 const Attributes& attributes = {});
  // A tty whose device is devices/<devicePath>, with its /dev node unless
  // `withDevNode` is false.
  void AddTty(const std::string& name, const std::string& devicePath,
              const Attributes& attributes = {}, bool withDevNode = true);
  // A tty with no device behind it (virtual consoles, ptmx, ptys).
  void AddVirtualTty(const std::string& name);

  // A file at `path` under the tree, made with its directories.
  void WriteFile(const std::string& path, const std::string& bytes);
  // A relative link at `path` under the tree to `target`, an absolute path.
  void Link(const std::string& path, const std::filesystem::path& target);

 private:
  std::filesystem::path base_;
  std::filesystem::path sys_;
  std::filesystem::path dev_;
};

// USB descriptor texts; absent ones get no file, as the kernel does.
struct UsbStrings {
  std::optional<std::string> serial;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
};

// devices/<path> as a USB device ("0403" style ids, texts given raw).
void AddUsbDevice(SysfsTree& tree, const std::string& path, const std::string& idVendor,
                  const std::string& idProduct, const UsbStrings& strings);
// devices/<path> as a USB interface ("00" style number and class).
void AddUsbInterface(SysfsTree& tree, const std::string& path, const std::string& number,
                     const std::string& interfaceClass);
// A usb-serial driver port (ttyUSB style) on the interface devices/<interface>.
void AddUsbSerialTty(SysfsTree& tree, const std::string& name, const std::string& interface);

// Where every USB case hangs: a root hub whose own texts must never reach
// the ports below it.
inline const std::string kRootHub = "pci0000:00/0000:00:14.0/usb1";
void AddRootHub(SysfsTree& tree);

}  // namespace sysfs_test
