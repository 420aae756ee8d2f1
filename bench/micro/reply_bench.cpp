#include <benchmark/benchmark.h>

#include <string>

#include "control/reply.h"

namespace {

const std::string kRequest = R"({"cmd":"get_version","id":12345})";

// What the bridge does between reading a message and writing its reply:
// parse, dispatch, envelope, serialise. ReplyText makes a fresh writer
// (serializer and buffer) every time...
void BM_ReplyTextGetVersion(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(portable::ReplyText(kRequest));
  }
}
BENCHMARK(BM_ReplyTextGetVersion);

// ...where a connection keeps one for all its messages.
void BM_ReplyWriterGetVersion(benchmark::State& state) {
  portable::ReplyWriter writer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(writer.Reply(kRequest));
  }
}
BENCHMARK(BM_ReplyWriterGetVersion);

}  // namespace
