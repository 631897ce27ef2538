// The Prophet backend as the engine drives it: one fit with its
// cross-validation on a month of five-minute samples (the server's 30-day
// minimum training period shortened to 28 days so that a month qualifies),
// and judging one sample the way detection does it: load the model file,
// then predict.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "anomaly_detection/backend/prophet/prophet_backend.hpp"
#include "frame/frame.hpp"
#include "prophet/diagnostics.hpp"

namespace {

using namespace std::chrono_literals;

// A daily and a weekly cycle with a hashed jitter, every 300 s from
// 2024-01-01.
frame::Frame bench_table(int days) {
  constexpr std::int64_t start = 1'704'067'200LL * 1'000'000'000LL;
  frame::Frame table({"y"});
  for (std::int64_t i = 0; i < days * 288; ++i) {
    const double jitter = static_cast<double>((static_cast<std::uint64_t>(i) * 2654435761ULL) & 0xFFFFFFFFULL) /
                              4294967296.0 * 4.0 -
                          2.0;
    const double y = 50.0 + 30.0 * std::sin(6.283185307179586 * static_cast<double>(i % 288) / 288.0) +
                     5.0 * std::sin(6.283185307179586 * static_cast<double>(i % 2016) / 2016.0) + jitter;
    table.append_row(start + i * 300'000'000'000LL, {{"y", y}});
  }
  return table;
}

void BM_FitAndValidate(benchmark::State& state) {
  const frame::Frame table = bench_table(30);
  const virn::ProphetBackend backend;
  for (auto _ : state) {
    benchmark::DoNotOptimize(backend.fit_and_validate_model(table, 28 * 24h, 0.1));
  }
}
BENCHMARK(BM_FitAndValidate)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same validation with the cut-off predictions' intervals simulated, as
// cross-validating with intervals would do: what the backend's point-only
// cross-validation saves.
void BM_FitAndValidateWithIntervals(benchmark::State& state) {
  const frame::Frame table = bench_table(30);
  for (auto _ : state) {
    prophet::Model model(prophet::Settings::from_params({}, 0.9));
    model.fit(table.ds(), table.column("y").values);
    const prophet::CvTable cv = prophet::cross_validation(model, 28 * prophet::k_ns_per_day / 10);
    benchmark::DoNotOptimize(prophet::performance_metrics(cv).rmse.front());
  }
}
BENCHMARK(BM_FitAndValidateWithIntervals)->UseRealTime()->Unit(benchmark::kMillisecond);

class SavedModel {
 public:
  explicit SavedModel(int days) : path_((std::filesystem::temp_directory_path() / "prophet_bench_model").string()) {
    const frame::Frame table = bench_table(days);
    const virn::FittedModel fitted = backend_.fit_and_validate_model(table, days * 24h * 9 / 10, 0.1);
    backend_.save_model(path_, *fitted.model, virn::Record{{"rmse", *fitted.rmse}, {"args", virn::Record{}}});
    last_ = virn::Timestamp{table.ds().back()};
  }
  ~SavedModel() { std::filesystem::remove(path_); }
  SavedModel(const SavedModel&) = delete;
  SavedModel& operator=(const SavedModel&) = delete;

  const std::string& path() const { return path_; }
  virn::Timestamp last() const { return last_; }
  const virn::ProphetBackend& backend() const { return backend_; }

 private:
  virn::ProphetBackend backend_;
  std::string path_;
  virn::Timestamp last_;
};

// A new modification time before every load: the file reads as a new one,
// so each load parses it.
void BM_LoadModelFromFile(benchmark::State& state) {
  const SavedModel saved(static_cast<int>(state.range(0)));
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(saved.path()));
  auto stamp = std::filesystem::last_write_time(saved.path());
  for (auto _ : state) {
    stamp += 1s;
    std::filesystem::last_write_time(saved.path(), stamp);
    benchmark::DoNotOptimize(saved.backend().load_model(saved.path()));
  }
}
BENCHMARK(BM_LoadModelFromFile)->Arg(30)->Arg(90)->Unit(benchmark::kMillisecond);

// The same file again, as a consumer judging a series sample after sample.
void BM_LoadModelAgain(benchmark::State& state) {
  const SavedModel saved(30);
  for (auto _ : state) {
    benchmark::DoNotOptimize(saved.backend().load_model(saved.path()));
  }
}
BENCHMARK(BM_LoadModelAgain)->Unit(benchmark::kMicrosecond);

void BM_PredictOneSample(benchmark::State& state) {
  const SavedModel saved(30);
  const std::unique_ptr<virn::Model> model = saved.backend().load_model(saved.path());
  std::int64_t i = 0;
  for (auto _ : state) {
    const virn::Timestamp ds = saved.last() + 300s * (1 + i % 12);
    benchmark::DoNotOptimize(saved.backend().predict(*model, ds, 50.0));
    ++i;
  }
}
BENCHMARK(BM_PredictOneSample)->Unit(benchmark::kMicrosecond);

}  // namespace
