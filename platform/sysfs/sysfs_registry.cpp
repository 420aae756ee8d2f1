#include "platform/sysfs/sysfs_registry.h"

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/sysfs/attribute_file.h"
#include "platform/sysfs/attribute_value.h"
#include "platform/sysfs/natural_order.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kSerialClasses = {"IOSerialBSDClient", "IOService"};
const std::vector<std::string> kPlainClasses = {"IOService"};
const std::vector<std::string> kInterfaceClasses = {"IOUSBHostInterface", "IOService"};
const std::vector<std::string> kDeviceClasses = {"IOUSBHostDevice", "IOService"};

// Whether `path` (resolved) lies below `root` (resolved), never at it.
bool IsBelow(const fs::path& root, const fs::path& path) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

// `path` with every link resolved, or nothing when it does not exist or
// leads out of the tree: a crafted tree must not steer reads elsewhere.
std::optional<fs::path> ResolveBelow(const fs::path& root, const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error || !IsBelow(root, resolved)) return std::nullopt;
  return resolved;
}

// What the kernel says a device hangs off, from the name of the bus its
// `subsystem` link points to; only the link's text is read.
std::string SubsystemOf(const fs::path& device) {
  std::error_code error;
  const fs::path target = fs::read_symlink(device / "subsystem", error);
  if (error) return {};
  return target.filename().string();
}

void SetText(RegistryEntry& entry, const std::string& key, const fs::path& directory,
             const std::string& attribute) {
  if (auto text = sysfs::AttributeText(sysfs::ReadAttribute(directory, attribute))) {
    entry.properties[key] = std::move(*text);
  }
}

void SetHex(RegistryEntry& entry, const std::string& key, const fs::path& directory,
            const std::string& attribute) {
  if (auto number = sysfs::AttributeHex(sysfs::ReadAttribute(directory, attribute))) {
    entry.properties[key] = *number;
  }
}

class SnapshotBuilder {
 public:
  SnapshotBuilder(fs::path sysRoot, fs::path devRoot)
      : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)) {}

  // Adds the serial node of tty `name`, whose class entry is `classEntry`,
  // with the chain above it; a tty without a device is not a port.
  void AddTty(const std::string& name, const fs::path& classEntry) {
    if (name.empty() || !sysfs::IsValidUtf8(name)) return;
    std::error_code error;
    // Most entries are consoles and ptys; one lstat turns them away before
    // any link is resolved.
    if (!fs::is_symlink(fs::symlink_status(classEntry / "device", error))) return;
    const auto tty = ResolveBelow(sysRoot_, classEntry);
    if (!tty) return;
    const auto device = ResolveBelow(sysRoot_, *tty / "device");
    if (!device || !fs::is_directory(*device, error)) return;
    // Ports the 8250 driver sets up for hardware that isn't there.
    if (sysfs::AttributeDecimal(sysfs::ReadAttribute(*tty, "type")) == 0) return;

    RegistryEntry node;
    node.classes = kSerialClasses;
    node.properties["IOTTYDevice"] = name;
    // The text names the machine's /dev even when the check looked elsewhere.
    if (fs::exists(devRoot_ / name, error)) node.properties["IOCalloutDevice"] = "/dev/" + name;
    node.parent = ChainAbove(*device);
    snapshot_.entries.push_back(std::move(node));
  }

  RegistrySnapshot Take() { return std::move(snapshot_); }

 private:
  enum class Kind { kPlain, kInterface, kDevice };

  // The entry directly above a serial node whose device directory is
  // `device`. Only USB serial drivers and CDC-ACM get a USB identity;
  // anything else (on-board UARTs, Bluetooth, ...) stands alone, so that a
  // port merely carried over USB, like rfcomm, doesn't claim the adapter.
  std::size_t ChainAbove(const fs::path& device) {
    const std::string subsystem = SubsystemOf(device);
    if (subsystem == "usb-serial") {
      const fs::path interface = device.parent_path();
      if (IsBelow(sysRoot_, interface.parent_path())) {
        return Entry(Kind::kPlain, device, UsbInterface(interface));
      }
    } else if (subsystem == "usb") {
      if (IsBelow(sysRoot_, device.parent_path())) return UsbInterface(device);
    }
    return Entry(Kind::kPlain, device, std::nullopt);
  }

  // The USB device is the top of its chain: hubs and root hubs above it
  // would hand their texts to an adapter that has none.
  std::size_t UsbInterface(const fs::path& interface) {
    return Entry(Kind::kInterface, interface, Entry(Kind::kDevice, interface.parent_path(), {}));
  }

  // One entry per directory and role, shared by every port below it.
  std::size_t Entry(Kind kind, const fs::path& directory, std::optional<std::size_t> parent) {
    const auto key = std::make_pair(kind, directory);
    if (const auto known = known_.find(key); known != known_.end()) return known->second;

    RegistryEntry entry;
    entry.parent = parent;
    switch (kind) {
      case Kind::kPlain:
        entry.classes = kPlainClasses;
        break;
      case Kind::kInterface:
        entry.classes = kInterfaceClasses;
        SetHex(entry, "bInterfaceNumber", directory, "bInterfaceNumber");
        SetHex(entry, "bInterfaceClass", directory, "bInterfaceClass");
        break;
      case Kind::kDevice:
        entry.classes = kDeviceClasses;
        SetHex(entry, "idVendor", directory, "idVendor");
        SetHex(entry, "idProduct", directory, "idProduct");
        SetText(entry, "USB Serial Number", directory, "serial");
        SetText(entry, "USB Vendor Name", directory, "manufacturer");
        SetText(entry, "USB Product Name", directory, "product");
        break;
    }
    snapshot_.entries.push_back(std::move(entry));
    const std::size_t index = snapshot_.entries.size() - 1;
    known_.emplace(key, index);
    return index;
  }

  fs::path sysRoot_;
  fs::path devRoot_;
  RegistrySnapshot snapshot_;
  std::map<std::pair<Kind, fs::path>, std::size_t> known_;
};

}  // namespace

std::optional<RegistrySnapshot> ReadSysfsRegistry(const fs::path& sysRoot,
                                                  const fs::path& devRoot) {
  std::error_code error;
  const fs::path root = fs::canonical(sysRoot, error);
  if (error) return std::nullopt;
  const fs::path classDir = root / "class" / "tty";

  std::vector<std::string> names;
  fs::directory_iterator entry(classDir, error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    names.push_back(entry->path().filename().string());
  }
  if (error) return std::nullopt;
  std::sort(names.begin(), names.end(), sysfs::NaturalLess);

  SnapshotBuilder builder(root, devRoot);
  for (const std::string& name : names) builder.AddTty(name, classDir / name);
  return builder.Take();
}

RegistrySource SysfsRegistrySource() {
  return [] { return ReadSysfsRegistry("/sys", "/dev"); };
}

}  // namespace platform
