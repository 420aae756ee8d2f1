#include "platform/sysfs/sysfs_registry.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/sysfs/attribute_file.h"
#include "platform/sysfs/attribute_value.h"
#include "platform/sysfs/natural_order.h"
#include "platform/sysfs/tree_paths.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kSerialClasses = {"IOSerialBSDClient", "IOService"};
const std::vector<std::string> kPlainClasses = {"IOService"};
const std::vector<std::string> kInterfaceClasses = {"IOUSBHostInterface", "IOService"};
const std::vector<std::string> kDeviceClasses = {"IOUSBHostDevice", "IOService"};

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

// `prefix` followed by a number: rfcomm0, ttyGS1.
bool IsNumbered(const std::string& name, const std::string& prefix) {
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// A tty with no device behind it that is still a port: a Bluetooth port
// made by `rfcomm bind` (opening it is what connects it) and the device
// side of a USB gadget serial link. Every other parentless tty is a
// console, a pty or a virtual terminal.
bool IsParentlessPort(const std::string& name) {
  return IsNumbered(name, "rfcomm") || IsNumbered(name, "ttyGS");
}

// The tty class directory, resolved, if it lies inside the tree.
std::optional<fs::path> ClassDirectory(const sysfs::TreeResolver& resolver) {
  const std::optional<fs::path> classes = resolver.Resolve(resolver.root(), "class");
  return classes ? resolver.Resolve(*classes, "tty") : std::nullopt;
}

class SnapshotBuilder {
 public:
  SnapshotBuilder(const fs::path& sysRoot, fs::path devRoot)
      : sysRoot_(sysRoot),
        devRoot_(std::move(devRoot)),
        resolver_(sysRoot),
        resolvedClassDir_(ClassDirectory(resolver_)) {}

  // Adds the serial node of tty `name`, whose class entry is `classEntry`,
  // with the chain above it; a tty without a device is not a port, unless
  // it is one of the few kinds that are ports before they are connected.
  void AddTty(const std::string& name, const fs::path& classEntry) {
    if (name.empty() || !sysfs::IsValidUtf8(name)) return;
    std::error_code error;
    // Check the device link before anything is resolved: a class entry that
    // leads out of the tree must not be followed further than this.
    if (!fs::is_symlink(fs::symlink_status(classEntry / "device", error))) {
      if (IsParentlessPort(name)) AddParentlessTty(name);
      return;
    }
    const auto tty = ResolveTty(name, classEntry);
    if (!tty) return;
    const auto device = resolver_.Resolve(*tty, "device");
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
  std::optional<fs::path> ResolveTty(const std::string& name, const fs::path& classEntry) const {
    return resolvedClassDir_ ? resolver_.Resolve(*resolvedClassDir_, name)
                             : sysfs::ResolveBelow(sysRoot_, classEntry);
  }

  // Listed only with a /dev node: without one there is nothing to open,
  // and no USB identity, since nothing stands behind it yet.
  void AddParentlessTty(const std::string& name) {
    std::error_code error;
    if (!ResolveTty(name, sysRoot_ / "class" / "tty" / name) ||
        !fs::exists(devRoot_ / name, error)) {
      return;
    }
    RegistryEntry node;
    node.classes = kSerialClasses;
    node.properties["IOTTYDevice"] = name;
    node.properties["IOCalloutDevice"] = "/dev/" + name;
    snapshot_.entries.push_back(std::move(node));
  }

  enum class Kind { kPlain, kInterface, kDevice };

  // The entry directly above a serial node whose device directory is
  // `device`. Only USB serial drivers and CDC-ACM get a USB identity;
  // anything else (on-board UARTs, Bluetooth, ...) stands alone, so that a
  // port merely carried over USB, like rfcomm, doesn't claim the adapter.
  std::size_t ChainAbove(const fs::path& device) {
    const std::string subsystem = SubsystemOf(device);
    if (subsystem == "usb-serial") {
      const fs::path interface = device.parent_path();
      if (sysfs::IsBelow(sysRoot_, interface.parent_path())) {
        return Entry(Kind::kPlain, device, UsbInterface(interface));
      }
    } else if (subsystem == "usb") {
      if (sysfs::IsBelow(sysRoot_, device.parent_path())) return UsbInterface(device);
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
  sysfs::TreeResolver resolver_;
  // The tty class directory, resolved once so that each of its entries is
  // resolved from there.
  std::optional<fs::path> resolvedClassDir_;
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

  std::optional<std::vector<std::string>> listed = sysfs::ListDirectory(classDir);
  if (!listed) return std::nullopt;
  std::vector<std::string> names = std::move(*listed);

  // Nearly every tty is a console or a pty. The kernel keeps the ttys that
  // have no parent device, and so no device link, in one directory; listing
  // it once turns them all away, where a lookup each through sysfs would
  // cost more than the rest of the scan together.
  if (auto virtualTtys = sysfs::ListDirectory(root / "devices" / "virtual" / "tty")) {
    const std::set<std::string> parentless(virtualTtys->begin(), virtualTtys->end());
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string& name) {
                                 return parentless.count(name) > 0 && !IsParentlessPort(name);
                               }),
                names.end());
  }
  std::sort(names.begin(), names.end(), sysfs::NaturalLess);

  SnapshotBuilder builder(root, devRoot);
  for (const std::string& name : names) builder.AddTty(name, classDir / name);
  return builder.Take();
}

RegistrySource SysfsRegistrySource() {
  return [] { return ReadSysfsRegistry("/sys", "/dev"); };
}

}  // namespace platform
