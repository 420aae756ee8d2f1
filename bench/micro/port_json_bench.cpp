/*
 * Times how long one filled-in serial port record takes to become JSON; the record is built once,
 * outside the timed loop.
 */
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "ports/com_port_json.h"

namespace {

void BM_ComPortToJson(benchmark::State& state) {
  ComPortInfo port;
  port.com = "/dev/ttyUSB0";
  port.vid = "1a86";
  port.pid = "7523";
  port.interface = 0;
  port.product = "USB Serial";
  port.friendlyName = "ttyUSB0";
  for (auto _ : state) {
    benchmark::DoNotOptimize(portable::ComPortToJson(port));
  }
}
BENCHMARK(BM_ComPortToJson);

}  // namespace
