// Feather write and read of a series data file against the floor for the
// format: LZ4 frame compression and decompression of the same column bytes
// with nothing around them. Also reports the peak heap a write+read adds,
// relative to the raw column bytes.

#include <benchmark/benchmark.h>
#include <lz4frame.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>
#include <vector>

#include "feather/feather.hpp"

// Live and peak heap bytes of everything allocated through operator new.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = g_live += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

constexpr std::int64_t k_step_ns = 300LL * 1'000'000'000;
// 2024-01-01 00:00:00 as a zone-less wall-clock time.
constexpr std::int64_t k_start_ns = 1'704'067'200LL * 1'000'000'000;

// ds every 300 s; y a daily pattern with noise, as a monitored value looks.
feather::Table make_series(std::size_t rows) {
  std::mt19937_64 random(7);
  std::normal_distribution<double> noise(0.0, 2.5);
  feather::Table table;
  table.columns.resize(2);
  table.columns[0].name = "ds";
  table.columns[0].type = feather::ColumnType::timestamp_ns;
  table.columns[1].name = "y";
  table.columns[1].type = feather::ColumnType::float64;
  table.columns[0].ints.reserve(rows);
  table.columns[1].doubles.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    table.columns[0].ints.push_back(k_start_ns + static_cast<std::int64_t>(i) * k_step_ns);
    const double day = static_cast<double>(i % 288) / 288.0;
    table.columns[1].doubles.push_back(40.0 + 25.0 * std::sin(2.0 * std::numbers::pi * day) + noise(random));
  }
  return table;
}

std::size_t raw_bytes(const feather::Table& table) { return table.num_rows() * 8 * table.columns.size(); }

void BM_FeatherWriteRead(benchmark::State& state) {
  const feather::Table table = make_series(static_cast<std::size_t>(state.range(0)));
  std::size_t file_size = 0;
  for (auto _ : state) {
    const std::vector<std::uint8_t> bytes = feather::write_buffer(table);
    const feather::Table back = feather::read_buffer(bytes, "bench");
    file_size = bytes.size();
    benchmark::DoNotOptimize(back.columns.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_bytes(table)));
  state.counters["file_bytes"] = static_cast<double>(file_size);
}

void BM_FeatherWrite(benchmark::State& state) {
  const feather::Table table = make_series(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const std::vector<std::uint8_t> bytes = feather::write_buffer(table);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_bytes(table)));
}

void BM_FeatherRead(benchmark::State& state) {
  const feather::Table table = make_series(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::uint8_t> bytes = feather::write_buffer(table);
  for (auto _ : state) {
    const feather::Table back = feather::read_buffer(bytes, "bench");
    benchmark::DoNotOptimize(back.columns.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_bytes(table)));
}

// The floor: each column's bytes compressed to one LZ4 frame and decompressed
// again, into buffers allocated once.
void BM_Lz4FrameFloor(benchmark::State& state) {
  const feather::Table table = make_series(static_cast<std::size_t>(state.range(0)));
  const std::size_t column_bytes = table.num_rows() * 8;
  std::vector<std::uint8_t> frame(LZ4F_compressFrameBound(column_bytes, nullptr));
  std::vector<std::uint8_t> back(column_bytes);
  LZ4F_dctx* context = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
    state.SkipWithError("no LZ4 decompression context");
    return;
  }
  const void* columns[] = {table.columns[0].ints.data(), table.columns[1].doubles.data()};
  for (auto _ : state) {
    for (const void* column : columns) {
      const std::size_t frame_size = LZ4F_compressFrame(frame.data(), frame.size(), column, column_bytes, nullptr);
      std::size_t in = frame_size;
      std::size_t out = back.size();
      LZ4F_resetDecompressionContext(context);
      const std::size_t hint = LZ4F_decompress(context, back.data(), &out, frame.data(), &in, nullptr);
      if (LZ4F_isError(frame_size) || hint != 0 || out != column_bytes) {
        state.SkipWithError("LZ4 round trip failed");
        break;
      }
      benchmark::DoNotOptimize(back.data());
    }
  }
  LZ4F_freeDecompressionContext(context);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_bytes(table)));
}

// Peak heap added by one write and one read, as a multiple of the raw
// column bytes; the table written is not counted (it exists beforehand).
void BM_FeatherPeakMemory(benchmark::State& state) {
  const feather::Table table = make_series(static_cast<std::size_t>(state.range(0)));
  double ratio = 0;
  for (auto _ : state) {
    const std::size_t base = g_live.load();
    g_peak = base;
    {
      const std::vector<std::uint8_t> bytes = feather::write_buffer(table);
      const feather::Table back = feather::read_buffer(bytes, "bench");
      benchmark::DoNotOptimize(back.columns.data());
    }
    ratio = static_cast<double>(g_peak.load() - base) / static_cast<double>(raw_bytes(table));
  }
  state.counters["peak_over_raw"] = ratio;
  state.counters["raw_bytes"] = static_cast<double>(raw_bytes(table));
}

// 30 and 900 days of samples every 300 s.
#define SERIES_SIZES Arg(8'640)->Arg(259'200)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_FeatherWriteRead)->SERIES_SIZES;
BENCHMARK(BM_FeatherWrite)->SERIES_SIZES;
BENCHMARK(BM_FeatherRead)->SERIES_SIZES;
BENCHMARK(BM_Lz4FrameFloor)->SERIES_SIZES;
BENCHMARK(BM_FeatherPeakMemory)->SERIES_SIZES->Iterations(1);

}  // namespace
