// The cost of recording one finished request in the request metrics, with
// 1 to 8 threads recording at once on the same route (as network threads
// serving one route do): nanoseconds a call, each thread's calls timed.
//
//   build/bench/bench_request_metrics [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>

#include <chrono>

#include "metrics/metrics.h"

namespace {

void RecordRequest(benchmark::State& state) {
  for (auto _ : state) metrics::HttpRequest("GET", "/bench/test/print", 200, std::chrono::microseconds(120));
}
BENCHMARK(RecordRequest)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
