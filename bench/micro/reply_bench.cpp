#include <benchmark/benchmark.h>

#include <string>

#include "control/reply.h"

namespace {

const std::string kRequest = R"({"cmd":"get_version","id":12345})";

// What the bridge does between reading a message and writing its reply:
// parse, dispatch, envelope, serialise.
void BM_ReplyTextGetVersion(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(portable::ReplyText(kRequest));
  }
}
BENCHMARK(BM_ReplyTextGetVersion);

}  // namespace
