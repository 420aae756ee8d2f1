#include <benchmark/benchmark.h>

#include <string>

#include "control/reply.h"

namespace {

// What the bridge does between reading a message and writing its reply:
// parse, dispatch, envelope, serialise.
void BM_ReplyTextGetVersion(benchmark::State& state) {
  const std::string request = R"({"cmd":"get_version","id":12345})";
  for (auto _ : state) {
    benchmark::DoNotOptimize(portable::ReplyText(request));
  }
}
BENCHMARK(BM_ReplyTextGetVersion);

}  // namespace
