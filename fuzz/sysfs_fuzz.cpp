// The sysfs scan over a tree with one USB adapter with a usb-serial port
// and a CDC-ACM port, whose attribute files hold the fuzzed bytes (or are
// missing), read as the program reads the machine. Whatever the files hold,
// the scan must list only real ports and give texts the JSON layer can
// write.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "ports/com_port_json.h"
#include "ports/sysfs/sysfs_ports.h"
#include "tests/ports/sysfs/sysfs_tree.h"

namespace {

const std::string kDevice = sysfs_test::kRootHub + "/1-1";
const std::string kSerialInterface = kDevice + "/1-1:1.0";
const std::string kAcmInterface = kDevice + "/1-1:1.2";

// The files whose bytes come from the input, in the order they are read
// from it.
const std::vector<std::string> kFuzzedFiles = {
    "devices/" + kDevice + "/idVendor",
    "devices/" + kDevice + "/idProduct",
    "devices/" + kDevice + "/serial",
    "devices/" + kDevice + "/manufacturer",
    "devices/" + kDevice + "/product",
    "devices/" + kSerialInterface + "/bInterfaceNumber",
    "devices/" + kSerialInterface + "/bInterfaceClass",
    "devices/" + kAcmInterface + "/bInterfaceNumber",
    "devices/" + kAcmInterface + "/bInterfaceClass",
    "devices/" + kSerialInterface + "/ttyUSB0/tty/ttyUSB0/type",
    "devices/" + kAcmInterface + "/tty/ttyACM0/type",
};

sysfs_test::SysfsTree& Tree() {
  static auto* tree = [] {
    auto* made = new sysfs_test::SysfsTree;
    sysfs_test::AddRootHub(*made);
    sysfs_test::AddUsbDevice(*made, kDevice, "0403", "6001", {});
    sysfs_test::AddUsbInterface(*made, kSerialInterface, "00", "ff");
    sysfs_test::AddUsbSerialTty(*made, "ttyUSB0", kSerialInterface);
    sysfs_test::AddUsbInterface(*made, kAcmInterface, "02", "0a");
    made->AddTty("ttyACM0", kAcmInterface);
    made->AddVirtualTty("tty0");
    return made;
  }();
  return *tree;
}

// The tree lives as long as the process; its directory goes with it.
struct TreeRemover {
  ~TreeRemover() { delete &Tree(); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static TreeRemover remover;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input::Reader input(data, size);
  const unsigned missing = input.Flags() | (static_cast<unsigned>(input.Flags()) << 8);
  for (std::size_t i = 0; i < kFuzzedFiles.size(); ++i) {
    const std::string bytes = input.Field();
    if (missing & (1u << i)) {
      std::error_code ignored;
      std::filesystem::remove(Tree().Sys() / kFuzzedFiles[i], ignored);
    } else {
      Tree().WriteFile(kFuzzedFiles[i], bytes);
    }
  }
  const std::string vendorFilter = input.Field();
  const std::string productFilter = input.Field();

  const std::vector<ComPortInfo> ports =
      portable::sysfs::ScanTree(Tree().Sys(), Tree().Dev(), vendorFilter, productFilter);

  FUZZ_CHECK(ports.size() <= 2);
  for (const ComPortInfo& port : ports) {
    FUZZ_CHECK(port.com == "/dev/ttyUSB0" || port.com == "/dev/ttyACM0");
    // A text that is there has something to say.
    for (const auto* text : {&port.serialNumber, &port.manufacturer, &port.product}) {
      FUZZ_CHECK(!*text || !(*text)->empty());
    }
    // Throws on text that is not UTF-8, which would end the connection.
    portable::ComPortToJson(port).dump();
  }
  return 0;
}
