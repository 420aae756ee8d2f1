#include "ports/sysfs/sysfs_ports.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ports/port_filter.h"
#include "ports/sysfs/attribute_file.h"
#include "ports/sysfs/attribute_value.h"
#include "ports/sysfs/natural_order.h"
#include "ports/sysfs/tree_paths.h"
#include "ports/usb_identity.h"

namespace portable::sysfs {
namespace {

namespace fs = std::filesystem;

// What the kernel says a device hangs off, from the name of the bus its
// `subsystem` link points to; only the link's text is read.
std::string SubsystemOf(const fs::path& device) {
  std::error_code error;
  const fs::path target = fs::read_symlink(device / "subsystem", error);
  if (error) return {};
  return target.filename().string();
}

// A USB string descriptor as the kernel shows it. A NUL ends the text and an
// empty text is no text, so that every field present has something to say.
std::optional<std::string> UsbText(const fs::path& directory, const std::string& attribute) {
  std::optional<std::string> text = AttributeText(ReadAttribute(directory, attribute));
  if (!text) return std::nullopt;
  text->resize(text->find('\0') == std::string::npos ? text->size() : text->find('\0'));
  if (text->empty()) return std::nullopt;
  return text;
}

std::optional<std::int64_t> Hex(const fs::path& directory, const std::string& attribute) {
  return AttributeHex(ReadAttribute(directory, attribute));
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
std::optional<fs::path> ClassDirectory(const TreeResolver& resolver) {
  const std::optional<fs::path> classes = resolver.Resolve(resolver.root(), "class");
  return classes ? resolver.Resolve(*classes, "tty") : std::nullopt;
}

class PortReader {
 public:
  PortReader(const fs::path& sysRoot, fs::path devRoot)
      : sysRoot_(sysRoot),
        devRoot_(std::move(devRoot)),
        resolver_(sysRoot),
        resolvedClassDir_(ClassDirectory(resolver_)) {}

  // The ttys the kernel writes its console to. A program that opened one
  // would put the console into raw mode and take the kernel's messages (or
  // a login prompt) for device data.
  std::set<std::string> ActiveConsoles(const fs::path& classDir) const {
    const std::optional<fs::path> console = ResolveTty("console", classDir / "console");
    if (!console) return {};
    const std::vector<std::string> names = AttributeWords(ReadAttribute(*console, "active"));
    return std::set<std::string>(names.begin(), names.end());
  }

  // The port of tty `name`, whose class entry is `classEntry`; nothing when
  // it is not a port or has no /dev node. A tty without a device is not a
  // port, unless it is one of the few kinds that are ports before they are
  // connected.
  std::optional<ComPortInfo> Read(const std::string& name, const fs::path& classEntry) const {
    if (name.empty() || !IsValidUtf8(name)) return std::nullopt;
    std::error_code error;
    // Check the device link before anything is resolved: a class entry that
    // leads out of the tree must not be followed further than this.
    if (!fs::is_symlink(fs::symlink_status(classEntry / "device", error))) {
      // Nothing stands behind these yet, so they have no USB identity.
      if (!IsParentlessPort(name) || !ResolveTty(name, classEntry)) return std::nullopt;
      return WithDevNode(name, ComPortInfo());
    }
    const auto tty = ResolveTty(name, classEntry);
    if (!tty) return std::nullopt;
    const auto device = resolver_.Resolve(*tty, "device");
    if (!device || !fs::is_directory(*device, error)) return std::nullopt;
    // Ports the 8250 driver sets up for hardware that isn't there.
    if (AttributeDecimal(ReadAttribute(*tty, "type")) == 0) return std::nullopt;

    ComPortInfo port;
    if (const auto interface = UsbInterfaceOf(*device)) ReadUsbIdentity(*interface, port);
    return WithDevNode(name, std::move(port));
  }

 private:
  std::optional<fs::path> ResolveTty(const std::string& name, const fs::path& classEntry) const {
    return resolvedClassDir_ ? resolver_.Resolve(*resolvedClassDir_, name)
                             : ResolveBelow(sysRoot_, classEntry);
  }

  // The path names the machine's /dev even when the check looked elsewhere.
  std::optional<ComPortInfo> WithDevNode(const std::string& name, ComPortInfo port) const {
    std::error_code error;
    if (!fs::exists(devRoot_ / name, error)) return std::nullopt;
    port.com = "/dev/" + name;
    port.friendlyName = name;
    return port;
  }

  // The USB interface a port's device directory `device` sits on. Only USB
  // serial drivers and CDC-ACM have one; anything else (on-board UARTs,
  // Bluetooth, ...) stands alone, so that a port merely carried over USB,
  // like rfcomm, doesn't claim the adapter.
  std::optional<fs::path> UsbInterfaceOf(const fs::path& device) const {
    const std::string subsystem = SubsystemOf(device);
    fs::path interface;
    if (subsystem == "usb-serial") {
      interface = device.parent_path();
    } else if (subsystem == "usb") {
      interface = device;
    } else {
      return std::nullopt;
    }
    // The USB device, one up, must be inside the tree too.
    if (!IsBelow(sysRoot_, interface.parent_path())) return std::nullopt;
    return interface;
  }

  // Only the interface and its USB device are read: hubs and root hubs
  // above it would hand their texts to an adapter that has none.
  static void ReadUsbIdentity(const fs::path& interface, ComPortInfo& port) {
    const fs::path device = interface.parent_path();
    const std::optional<std::int64_t> vendor = Hex(device, "idVendor");
    const std::optional<std::int64_t> product = Hex(device, "idProduct");
    if (vendor && product) {
      port.vid = UsbIdText(*vendor);
      port.pid = UsbIdText(*product);
    }
    const std::optional<std::int64_t> number = Hex(interface, "bInterfaceNumber");
    const std::optional<std::int64_t> interfaceClass = Hex(interface, "bInterfaceClass");
    if (number) {
      port.interface = PortInterfaceNumber(
          *number, interfaceClass ? std::optional<long long>(*interfaceClass) : std::nullopt);
    }
    port.serialNumber = UsbText(device, "serial");
    port.manufacturer = UsbText(device, "manufacturer");
    port.product = UsbText(device, "product");
  }

  fs::path sysRoot_;
  fs::path devRoot_;
  TreeResolver resolver_;
  // The tty class directory, resolved once so that each of its entries is
  // resolved from there.
  std::optional<fs::path> resolvedClassDir_;
};

}  // namespace

std::vector<ComPortInfo> ScanTree(const fs::path& sysRoot, const fs::path& devRoot,
                                  const std::string& vendorFilter,
                                  const std::string& productFilter) {
  const PortFilter filter(vendorFilter, productFilter);
  std::vector<ComPortInfo> ports;
  std::error_code error;
  const fs::path root = fs::canonical(sysRoot, error);
  if (error) return ports;
  const fs::path classDir = root / "class" / "tty";

  std::optional<std::vector<std::string>> listed = ListDirectory(classDir);
  if (!listed) return ports;
  std::vector<std::string> names = std::move(*listed);

  const PortReader reader(root, devRoot);
  const std::set<std::string> consoles = reader.ActiveConsoles(classDir);
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const std::string& name) { return consoles.count(name) > 0; }),
              names.end());

  // Nearly every tty is a console or a pty. The kernel keeps the ttys that
  // have no parent device, and so no device link, in one directory; listing
  // it once turns them all away, where a lookup each through sysfs would
  // cost more than the rest of the scan together.
  if (auto virtualTtys = ListDirectory(root / "devices" / "virtual" / "tty")) {
    const std::set<std::string> parentless(virtualTtys->begin(), virtualTtys->end());
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string& name) {
                                 return parentless.count(name) > 0 && !IsParentlessPort(name);
                               }),
                names.end());
  }
  std::sort(names.begin(), names.end(), NaturalLess);

  for (const std::string& name : names) {
    std::optional<ComPortInfo> port = reader.Read(name, classDir / name);
    if (port && filter.Keeps(*port)) ports.push_back(std::move(*port));
  }
  return ports;
}

}  // namespace portable::sysfs
