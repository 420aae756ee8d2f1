#include "ports/com_port_scanner.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ports/port_filter.h"
#include "ports/usb_identity.h"

namespace {

// Owns one property value handed over by the registry.
class CfValue {
 public:
  explicit CfValue(CFTypeRef ref) : ref_(ref) {}
  ~CfValue() {
    if (ref_ != nullptr) {
      CFRelease(ref_);
    }
  }
  CfValue(const CfValue&) = delete;
  CfValue& operator=(const CfValue&) = delete;

  CFTypeRef get() const { return ref_; }

 private:
  CFTypeRef ref_;
};

// Owns one registry object reference, an iterator or an entry, so that it
// is released on every way out of the scan, an exception included.
class IoObject {
 public:
  IoObject() = default;
  explicit IoObject(io_object_t object) : object_(object) {}
  ~IoObject() { reset(); }
  IoObject(IoObject&& other) noexcept : object_(std::exchange(other.object_, 0)) {}
  IoObject& operator=(IoObject&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, 0);
    }
    return *this;
  }
  IoObject(const IoObject&) = delete;
  IoObject& operator=(const IoObject&) = delete;

  io_object_t get() const { return object_; }
  explicit operator bool() const { return object_ != 0; }

  void reset() {
    if (object_ != 0) {
      IOObjectRelease(object_);
      object_ = 0;
    }
  }

 private:
  io_object_t object_ = 0;
};

std::optional<std::string> AsString(const CfValue& value) {
  if (value.get() == nullptr || CFGetTypeID(value.get()) != CFStringGetTypeID()) {
    return std::nullopt;
  }
  const auto text = static_cast<CFStringRef>(value.get());
  const CFIndex capacity =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
  // A size the platform cannot state leaves nothing to read into.
  if (capacity <= 0) {
    return std::nullopt;
  }
  std::vector<char> buffer(static_cast<std::size_t>(capacity), '\0');
  if (!CFStringGetCString(text, buffer.data(), capacity, kCFStringEncodingUTF8)) {
    return std::nullopt;
  }
  std::string result(buffer.data());  // ends at the first NUL
  if (result.empty()) {
    return std::nullopt;
  }
  return result;
}

// A number counts only when it is one and converts exactly.
std::optional<long long> AsNumber(const CfValue& value) {
  long long number = 0;
  if (value.get() == nullptr || CFGetTypeID(value.get()) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(value.get()), kCFNumberLongLongType, &number)) {
    return std::nullopt;
  }
  return number;
}

CFTypeRef OwnProperty(io_registry_entry_t entry, CFStringRef key) {
  return IORegistryEntryCreateCFProperty(entry, key, kCFAllocatorDefault, 0);
}

// The value on the entry itself or else on its nearest ancestor that has it.
CFTypeRef SearchedProperty(io_registry_entry_t entry, CFStringRef key) {
  return IORegistryEntrySearchCFProperty(entry, kIOServicePlane, key, kCFAllocatorDefault,
                                         kIORegistryIterateRecursively | kIORegistryIterateParents);
}

std::optional<long long> OwnNumber(io_registry_entry_t entry, CFStringRef key) {
  const CfValue value(OwnProperty(entry, key));
  return AsNumber(value);
}

std::optional<long long> SearchedNumber(io_registry_entry_t entry, CFStringRef key) {
  const CfValue value(SearchedProperty(entry, key));
  return AsNumber(value);
}

std::optional<std::string> SearchedString(io_registry_entry_t entry, CFStringRef key) {
  const CfValue value(SearchedProperty(entry, key));
  return AsString(value);
}

// The text under `olderKey`, or when that gives nothing the text under
// `newerKey`, each searched from the USB node upward.
std::optional<std::string> UsbString(io_registry_entry_t usbNode, CFStringRef olderKey,
                                     CFStringRef newerKey) {
  if (std::optional<std::string> text = SearchedString(usbNode, olderKey)) {
    return text;
  }
  return SearchedString(usbNode, newerKey);
}

// The first parent of `entry` in the service plane, owned; empty when the
// lookup fails (the top of the plane has been passed).
IoObject ParentOf(io_registry_entry_t entry) {
  io_registry_entry_t parent = 0;
  if (IORegistryEntryGetParentEntry(entry, kIOServicePlane, &parent) != KERN_SUCCESS) {
    return IoObject();
  }
  return IoObject(parent);
}

// The nearest USB interface or device above the serial node; empty when
// there is none. The node itself is never tested.
IoObject FindUsbNode(io_registry_entry_t serialNode) {
  IoObject current;
  {
    // The walk's own reference on the node, dropped once its parent is known.
    IOObjectRetain(serialNode);
    const IoObject walkReference(serialNode);
    current = ParentOf(serialNode);
  }
  while (current) {
    if (IOObjectConformsTo(current.get(), "IOUSBHostInterface") ||
        IOObjectConformsTo(current.get(), "IOUSBHostDevice")) {
      return current;
    }
    // Each ancestor is released as soon as its parent has been asked for.
    current = ParentOf(current.get());
  }
  return IoObject();
}

void ReadUsbIdentity(io_registry_entry_t usbNode, ComPortInfo& port) {
  const std::optional<long long> vendor = SearchedNumber(usbNode, CFSTR("idVendor"));
  const std::optional<long long> product = SearchedNumber(usbNode, CFSTR("idProduct"));
  if (vendor && product) {
    port.vid = portable::UsbIdText(*vendor);
    port.pid = portable::UsbIdText(*product);
  }

  if (IOObjectConformsTo(usbNode, "IOUSBHostInterface")) {
    const std::optional<long long> number = OwnNumber(usbNode, CFSTR("bInterfaceNumber"));
    const std::optional<long long> interfaceClass = OwnNumber(usbNode, CFSTR("bInterfaceClass"));
    if (number) {
      port.interface = portable::PortInterfaceNumber(*number, interfaceClass);
    }
  }

  // The older spellings come first, so that nothing changes where they
  // work; since macOS 10.15 some registries carry only the SDK's newer keys.
  port.serialNumber =
      UsbString(usbNode, CFSTR("USB Serial Number"), CFSTR("kUSBSerialNumberString"));
  port.manufacturer = UsbString(usbNode, CFSTR("USB Vendor Name"), CFSTR("kUSBVendorString"));
  port.product = UsbString(usbNode, CFSTR("USB Product Name"), CFSTR("kUSBProductString"));
}

}  // namespace

std::vector<ComPortInfo> ComPortScanner::Scan(const std::string& vendorFilter,
                                              const std::string& productFilter) {
  std::vector<ComPortInfo> ports;
  const portable::PortFilter filter(vendorFilter, productFilter);

  // The call takes over the matching dictionary; MACH_PORT_NULL is the
  // default main port on every macOS release we support.
  io_iterator_t matches = 0;
  if (IOServiceGetMatchingServices(MACH_PORT_NULL, IOServiceMatching("IOSerialBSDClient"),
                                   &matches) != KERN_SUCCESS) {
    return ports;
  }
  const IoObject iterator(matches);

  while (IoObject serialNode{IOIteratorNext(iterator.get())}) {
    ComPortInfo port;
    std::optional<std::string> callout;
    {
      const CfValue value(OwnProperty(serialNode.get(), CFSTR("IOCalloutDevice")));
      callout = AsString(value);
    }
    {
      const CfValue value(OwnProperty(serialNode.get(), CFSTR("IOTTYDevice")));
      port.friendlyName = AsString(value).value_or(std::string());
    }

    if (const IoObject usbNode = FindUsbNode(serialNode.get())) {
      ReadUsbIdentity(usbNode.get(), port);
    }
    serialNode.reset();

    if (!callout || !filter.Keeps(port)) {
      continue;
    }
    port.com = std::move(*callout);
    ports.push_back(std::move(port));
  }
  return ports;
}
