// Isolation forest: fit on a month and on 900 days of five-minute samples,
// and judging one row the way detection does it (load the model file, then
// predict). bench/iforest_compare.sh runs scikit-learn on the same data.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "iforest/iforest.hpp"

namespace {

// The same rows bench/iforest_sklearn_timing.py builds: a daily cycle with a
// hashed jitter, every 300 s from 2024-01-01.
iforest::Table bench_table(std::size_t rows) {
  constexpr std::int64_t start = 1'704'067'200LL * 1'000'000'000LL;
  iforest::Table t;
  t.ds.reserve(rows);
  t.y.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const double jitter = static_cast<double>((i * 2654435761ULL) & 0xFFFFFFFFULL) / 4294967296.0 * 4.0 - 2.0;
    t.ds.push_back(start + static_cast<std::int64_t>(i) * 300'000'000'000LL);
    t.y.push_back(50.0 + 30.0 * std::sin(6.283185307179586 * static_cast<double>(i % 288) / 288.0) + jitter);
  }
  return t;
}

iforest::Params bench_params() {
  iforest::Params p;
  p.contamination = 0.05;
  return p;
}

// As many scoring threads as the backend gives a fit.
int fit_workers() { return static_cast<int>(std::min(4U, std::max(1U, std::thread::hardware_concurrency()))); }

void BM_Fit(benchmark::State& state) {
  const iforest::Table t = bench_table(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(iforest::Pipeline::fit(t, bench_params(), fit_workers()));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Fit)->Arg(8'640)->Arg(259'200)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_JudgeOneRowWithLoad(benchmark::State& state) {
  const iforest::Table t = bench_table(8'640);
  const std::string path = (std::filesystem::temp_directory_path() / "iforest_bench_model.caret").string();
  {
    const std::string bytes = iforest::Pipeline::fit(t, bench_params()).serialize();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    iforest::Pipeline model = iforest::Pipeline::load(path);
    benchmark::DoNotOptimize(model.predict(t.ds[i % t.ds.size()], t.y[i % t.y.size()]));
    ++i;
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_JudgeOneRowWithLoad)->Unit(benchmark::kMicrosecond);

void BM_JudgeOneRowLoaded(benchmark::State& state) {
  const iforest::Table t = bench_table(8'640);
  const iforest::Pipeline model = iforest::Pipeline::fit(t, bench_params());
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.predict(t.ds[i % t.ds.size()], t.y[i % t.y.size()]));
    ++i;
  }
}
BENCHMARK(BM_JudgeOneRowLoaded)->Unit(benchmark::kMicrosecond);

}  // namespace
