// The cost of judging and recording one sample on a fitted series, against
// the cost of reading and writing that series' data file once, which bounds
// what a recording can hope for. Sizes: 30 days and 900 days of 5-minute
// samples. No refit happens inside the timed loops except in
// BM_DueRefit, which times a recording that refits.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "anomaly_detection/functions.hpp"
#include "series/data_file.hpp"
#include "series/file_names.hpp"
#include "series/series_lock.hpp"
#include "series/tavrix_series.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using virn::Record;
using virn::Timestamp;
using virn::Value;

constexpr std::int64_t k_step_ns = 300'000'000'000LL;
// Rows appended by the timed loop before the data file is put back, so the
// table stays within 1% of its nominal size.
constexpr std::int64_t k_restore_every = 64;

Record model_settings() {
  return Record{{"backend", "iforest"},         {"freq", "300s"},         {"min_train_period", "30d"},
                {"max_history_period", "900d"}, {"autofit_period", "7d"}, {"sensitivity", 0.1}};
}

struct Fixture {
  std::string root, folder, data_copy;
  Timestamp last;

  explicit Fixture(std::int64_t rows) {
    std::string pattern = (fs::temp_directory_path() / "virn-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    folder = root + "/series";
    // History ends now, so trimming against the wall clock keeps all of it.
    last = Timestamp::now() - 1min;
    {
      virn::TavrixSeries series(folder, model_settings());
      std::vector<std::int64_t> ds(static_cast<std::size_t>(rows));
      std::vector<double> y(ds.size());
      for (std::size_t i = 0; i < ds.size(); ++i) {
        ds[i] = last.ns - (rows - 1 - static_cast<std::int64_t>(i)) * k_step_ns;
        y[i] = 50.0 + 10.0 * std::sin(static_cast<double>(i) * 2 * M_PI / 288) + static_cast<double>(i % 7);
      }
      series._data.assign(std::move(ds), {}, {{"y", std::move(y), {}}});
      series._save_data();
    }
    virn::functions::autofit(folder, last);
    data_copy = root + "/data.orig";
    fs::copy_file(virn::file_names::data_path(folder), data_copy);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void restore() const {
    fs::copy_file(data_copy, virn::file_names::data_path(folder), fs::copy_options::overwrite_existing);
  }
};

// Samples just after the history, well inside the refit period.
template <class Body>
void run_samples(benchmark::State& state, const Fixture& f, Body body) {
  std::int64_t k = 0;
  for (auto _ : state) {
    if (++k % k_restore_every == 0) {
      state.PauseTiming();
      f.restore();
      state.ResumeTiming();
    }
    body(Timestamp{f.last.ns + (k % k_restore_every) * 1'000'000'000LL + 1}, 50.0 + static_cast<double>(k % 13));
  }
  f.restore();
}

void BM_ReadWriteDataFile(benchmark::State& state) {
  const Fixture f(state.range(0));
  const std::string path = virn::file_names::data_path(f.folder);
  for (auto _ : state) {
    frame::Frame table = virn::data_file::read(path);
    virn::data_file::write(path, table);
  }
}

void BM_RecordAndDetect(benchmark::State& state) {
  const Fixture f(state.range(0));
  run_samples(state, f, [&](Timestamp t, double y) {
    benchmark::DoNotOptimize(virn::functions::record_and_detect(f.folder, y, t));
  });
}

// What a consumer does per row: lock, open with the server's settings (one
// settings write), judge and record through the opened series.
void BM_ConsumerRow(benchmark::State& state) {
  const Fixture f(state.range(0));
  const Record settings = model_settings();
  run_samples(state, f, [&](Timestamp t, double y) {
    virn::SeriesLock lock(f.folder);
    virn::TavrixSeries series(f.folder, settings);
    benchmark::DoNotOptimize(virn::functions::record_and_detect(series, y, t));
  });
}

// A recording 7 days and one second after the last fit: judged, recorded,
// then the series is fitted again.
void BM_DueRefit(benchmark::State& state) {
  const Fixture f(state.range(0));
  const Timestamp due = f.last + 7 * 24h + 1s;
  for (auto _ : state) {
    state.PauseTiming();
    f.restore();
    virn::TavrixSeries(f.folder).set("last_fit_time", f.last);
    state.ResumeTiming();
    benchmark::DoNotOptimize(virn::functions::record_and_detect(f.folder, 50.0, due));
  }
}

BENCHMARK(BM_ReadWriteDataFile)->Arg(8640)->Arg(259200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordAndDetect)->Arg(8640)->Arg(259200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsumerRow)->Arg(8640)->Arg(259200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DueRefit)->Arg(8640)->Arg(259200)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
