#include <benchmark/benchmark.h>

#include <string>

#include "platform/scoped_registry_source.h"
#include "ports/com_port_scanner.h"
#include "tests/support/registry_fixture.h"

namespace {

// `count` USB serial adapters, each a device, interface, driver and node.
platform::RegistrySnapshot Adapters(std::size_t count) {
  platform::RegistrySnapshot snapshot;
  registry_fixture::UsbStrings strings;
  strings.serialNumber = "A50285BI";
  strings.vendorName = "FTDI";
  strings.productName = "FT232R USB UART";
  for (std::size_t k = 0; k < count; ++k) {
    registry_fixture::AddUsbSerialPort(snapshot, 0x0403, 0x6001, "usbserial-" + std::to_string(k),
                                       strings);
  }
  return snapshot;
}

// Its cost must grow linearly with the number of serial nodes.
void BM_ScanFixture(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const platform::ScopedRegistrySource source(Adapters(count));
  for (auto _ : state) {
    const auto ports = ComPortScanner::Scan("", "");
    if (ports.size() != count) state.SkipWithError("wrong number of ports");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(count));
}
BENCHMARK(BM_ScanFixture)->Arg(10)->Arg(100)->Arg(1000);

// The machine's own /sys, as scan_com_ports reads it.
void BM_ScanSys(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComPortScanner::Scan("", ""));
  }
}
BENCHMARK(BM_ScanSys);

}  // namespace
