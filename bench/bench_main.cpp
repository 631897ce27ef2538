// The one main of every benchmark program: the heap is tuned as the daemon
// tunes it, so figures show what the server pays. VIRN_BENCH_DEFAULT_HEAP=1
// leaves glibc's defaults in place to show the difference.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "util/heap_tuning.hpp"

int main(int argc, char** argv) {
  const char* default_heap = std::getenv("VIRN_BENCH_DEFAULT_HEAP");
  if (default_heap == nullptr || default_heap[0] != '1') virn::tune_heap_for_series_io();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
