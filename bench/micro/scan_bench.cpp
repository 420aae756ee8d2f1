#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "ports/com_port_scanner.h"
#include "ports/sysfs/sysfs_ports.h"
#include "tests/ports/sysfs/sysfs_tree.h"

namespace {

// A sysfs tree with `count` FTDI adapters, each a USB device, an interface
// and a ttyUSB port, beside the consoles every machine has.
void AddAdapters(sysfs_test::SysfsTree& tree, std::size_t count) {
  sysfs_test::AddRootHub(tree);
  for (const char* name : {"console", "ptmx", "tty", "tty0", "tty1"}) tree.AddVirtualTty(name);
  for (std::size_t k = 0; k < count; ++k) {
    const std::string hub = "1-" + std::to_string(k + 1);
    const std::string device = sysfs_test::kRootHub + "/" + hub;
    const std::string interface = device + "/" + hub + ":1.0";
    sysfs_test::AddUsbDevice(tree, device, "0403", "6001",
                             {"A50285BI\n", "FTDI\n", "FT232R USB UART\n"});
    sysfs_test::AddUsbInterface(tree, interface, "00", "ff");
    sysfs_test::AddUsbSerialTty(tree, "ttyUSB" + std::to_string(k), interface);
  }
}

// Its cost must grow linearly with the number of ports.
void BM_ScanTree(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  sysfs_test::SysfsTree tree;
  AddAdapters(tree, count);
  for (auto _ : state) {
    const auto ports = portable::sysfs::ScanTree(tree.Sys(), tree.Dev(), "", "");
    if (ports.size() != count) state.SkipWithError("wrong number of ports");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(count));
}
BENCHMARK(BM_ScanTree)->Arg(10)->Arg(100);

// The machine's own /sys, as scan_com_ports reads it.
void BM_ScanSys(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComPortScanner::Scan("", ""));
  }
}
BENCHMARK(BM_ScanSys);

}  // namespace
