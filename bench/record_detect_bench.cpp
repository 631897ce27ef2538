// The cost of judging and recording one sample on a fitted series, against
// the cost of reading and writing that series' data file once, which bounds
// what a recording can hope for. Sizes: 30 days and 900 days of 5-minute
// samples.
//
// The machine is shared, so each iteration measures the baseline and the
// operation back to back on the same data, and the counters report the
// medians of both and of their ratio: a drifting load then moves both
// alike. "ms" counters are wall time, "cpu_ms" the calling thread's CPU time.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

constexpr std::int64_t k_step_ns = 300'000'000'000LL;
// Rows appended by the timed loop before the data file is put back, so the
// table stays within 1% of its nominal size.
constexpr std::int64_t k_restore_every = 64;

// The server's defaults, but a minimum training span that 30 days of
// samples (which span a step less than 30 days) pass.
Record model_settings(const char* backend = "iforest") {
  return Record{{"backend", backend},           {"freq", "300s"},         {"min_train_period", "7d"},
                {"max_history_period", "900d"}, {"autofit_period", "7d"}, {"sensitivity", 0.1}};
}

struct Fixture {
  std::string root, folder, data_copy, config_copy;
  Timestamp last;

  explicit Fixture(std::int64_t rows, const char* backend = "iforest") {
    std::string pattern = (fs::temp_directory_path() / "virn-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    folder = root + "/series";
    // History ends now, so trimming against the wall clock keeps all of it.
    last = Timestamp::now() - 1min;
    {
      virn::TavrixSeries series(folder, model_settings(backend));
      std::vector<std::int64_t> ds(static_cast<std::size_t>(rows));
      std::vector<double> y(ds.size());
      for (std::size_t i = 0; i < ds.size(); ++i) {
        ds[i] = last.ns - (rows - 1 - static_cast<std::int64_t>(i)) * k_step_ns;
        y[i] = 50.0 + 10.0 * std::sin(static_cast<double>(i) * 2 * M_PI / 288) + static_cast<double>(i % 7);
      }
      frame::Frame table;
      table.assign(std::move(ds), {}, {{"y", std::move(y), {}}});
      series.replace_data(std::move(table));
      series.save_data();
    }
    virn::functions::autofit(folder, last);
    data_copy = root + "/data.orig";
    config_copy = root + "/config.orig";
    fs::copy_file(virn::file_names::data_path(folder), data_copy);
    fs::copy_file(virn::file_names::config_path(folder), config_copy);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void restore() const {
    fs::copy_file(data_copy, virn::file_names::data_path(folder), fs::copy_options::overwrite_existing);
    fs::copy_file(config_copy, virn::file_names::config_path(folder), fs::copy_options::overwrite_existing);
  }
};

struct Clocks {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = thread_cpu();
  static double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  std::pair<double, double> elapsed_ms() const {
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count(),
            (thread_cpu() - cpu) * 1e3};
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Times one read plus one write of the data file, then `operation` with the
// sample's time and value, alternately, and reports both and their ratio.
void paired(benchmark::State& state, const Fixture& f, bool restore_each,
            const std::function<void(Timestamp, double)>& operation) {
  const std::string path = virn::file_names::data_path(f.folder);
  std::vector<double> base_ms, base_cpu, op_ms, op_cpu, ratio, ratio_cpu;
  std::int64_t k = 0;
  for (auto _ : state) {
    if (restore_each || ++k % k_restore_every == 0) {
      state.PauseTiming();
      f.restore();
      state.ResumeTiming();
    }
    const Clocks base;
    frame::Frame table = virn::data_file::read(path);
    virn::data_file::write(path, table);
    const auto [bw, bc] = base.elapsed_ms();

    const Clocks op;
    operation(Timestamp{f.last.ns + (k % k_restore_every) * 1'000'000'000LL + 1}, 50.0 + static_cast<double>(k % 13));
    const auto [ow, oc] = op.elapsed_ms();

    base_ms.push_back(bw);
    base_cpu.push_back(bc);
    op_ms.push_back(ow);
    op_cpu.push_back(oc);
    ratio.push_back(ow / bw);
    ratio_cpu.push_back(oc / bc);
  }
  f.restore();
  state.counters["readwrite_ms"] = median(base_ms);
  state.counters["op_ms"] = median(op_ms);
  state.counters["ratio"] = median(ratio);
  state.counters["readwrite_cpu_ms"] = median(base_cpu);
  state.counters["op_cpu_ms"] = median(op_cpu);
  state.counters["ratio_cpu"] = median(ratio_cpu);
}

// One call of record_and_detect on the folder: opens the series once, loads
// the best model, judges, appends, saves. No refit is due.
void BM_RecordAndDetect(benchmark::State& state) {
  const Fixture f(state.range(0));
  paired(state, f, false, [&](Timestamp t, double y) {
    benchmark::DoNotOptimize(virn::functions::record_and_detect(f.folder, y, t));
  });
}

// What a consumer does per row: lock, open with the server's settings (one
// settings write), judge and record through the opened series. The second
// argument picks the backend: 0 the forest, 1 the context backend (which also
// writes the series' state).
void BM_ConsumerRow(benchmark::State& state) {
  const char* backend = state.range(1) == 0 ? "iforest" : "context";
  const Fixture f(state.range(0), backend);
  const Record settings = model_settings(backend);
  state.SetLabel(backend);
  paired(state, f, false, [&](Timestamp t, double y) {
    virn::SeriesLock lock(f.folder);
    virn::TavrixSeries series(f.folder, settings);
    benchmark::DoNotOptimize(virn::functions::record_and_detect(series, y, t));
  });
}

// A recording 7 days and one second after the last fit: judged, recorded,
// then the series is fitted again.
void BM_DueRefit(benchmark::State& state) {
  const Fixture f(state.range(0));
  paired(state, f, true, [&](Timestamp, double y) {
    benchmark::DoNotOptimize(virn::functions::record_and_detect(f.folder, y, f.last + 7 * 24h + 1s));
  });
}

BENCHMARK(BM_RecordAndDetect)->Arg(8640)->Arg(259200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsumerRow)->ArgsProduct({{8640, 259200}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DueRefit)->Arg(8640)->Arg(259200)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
