#include <benchmark/benchmark.h>

#include <string>

#include "endpoint/origin_policy.h"
#include "endpoint/target.h"

namespace {

void BM_ParseTarget(benchmark::State& state) {
  const std::string target = "/control.ws?session=4f1c2a9e-77b0-4b1e-9d3a-0c5e8e2f6a11";
  for (auto _ : state) {
    benchmark::DoNotOptimize(ws_common::ParseTarget(target));
  }
}
BENCHMARK(BM_ParseTarget);

// The origins a bridge sees most: a page on a loopback port, the site
// itself, and one that is turned away.
void BM_OriginAllowed(benchmark::State& state) {
  const std::string origins[] = {"http://localhost:3000", "https://www.staging.rigvane.com",
                                 "https://example.org"};
  for (auto _ : state) {
    for (const std::string& origin : origins) {
      benchmark::DoNotOptimize(ws_common::OriginAllowed(origin));
    }
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_OriginAllowed);

}  // namespace
