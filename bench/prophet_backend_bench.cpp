// The Prophet backend as the engine drives it: one fit with its
// cross-validation on a month of five-minute samples (the server's 30-day
// minimum training period shortened to 28 days so that a month qualifies),
// and judging one sample the way detection does it: load the model file,
// then predict, with the model in the process's cache or not, next to the
// isolation forest doing the same.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "anomaly_detection/backend/iforest/iforest_backend.hpp"
#include "anomaly_detection/backend/prophet/cv_process_pool.hpp"
#include "anomaly_detection/backend/prophet/prophet_backend.hpp"
#include "frame/frame.hpp"
#include "prophet/diagnostics.hpp"
#include "series/settings_codec.hpp"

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
    const prophet::CvTable cv = prophet::cross_validation(model, 28 * prophet::k_ns_per_day / 10, std::nullopt,
                                                          std::nullopt, virn::forked_cv_runner());
    benchmark::DoNotOptimize(prophet::performance_metrics(cv).rmse.front());
  }
}
BENCHMARK(BM_FitAndValidateWithIntervals)->UseRealTime()->Unit(benchmark::kMillisecond);

// A fitted model saved in a temporary folder, made once per size and kind
// for all the benchmarks that use it (a 900-day fit with its validation
// takes seconds). The Prophet model is saved by the backend (parameters in
// the info file, history beside it), or as the single file that earlier
// versions wrote, history inline, which they still load.
class SavedModel {
 public:
  enum class Kind { prophet, prophet_single_file, forest };

  static const SavedModel& get(Kind kind, int days) {
    static std::map<std::pair<Kind, int>, std::unique_ptr<SavedModel>> made;
    auto& slot = made[{kind, days}];
    if (!slot) slot.reset(new SavedModel(kind, days));
    return *slot;
  }
  ~SavedModel() {
    for (const char* suffix : {"", ".history", ".caret"}) std::filesystem::remove(path_ + suffix);
  }
  SavedModel(const SavedModel&) = delete;
  SavedModel& operator=(const SavedModel&) = delete;

  const std::string& path() const { return path_; }
  virn::Timestamp last() const { return last_; }
  const virn::Backend& backend() const {
    return kind_ == Kind::forest ? static_cast<const virn::Backend&>(forest_) : prophet_;
  }
  // The model's files together, and per row of history.
  void count_bytes(benchmark::State& state) const {
    double bytes = 0;
    for (const char* suffix : {"", ".history", ".caret"}) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(path_ + suffix, ec);
      if (!ec) bytes += static_cast<double>(size);
    }
    state.counters["file_bytes"] = bytes;
    state.counters["bytes_per_row"] = bytes / static_cast<double>(rows_);
  }

 private:
  SavedModel(Kind kind, int days)
      : kind_(kind),
        path_((std::filesystem::temp_directory_path() /
               fmt::format("prophet_bench_model-{}-{}-{}", static_cast<int>(kind), days, ::getpid()))
                  .string()) {
    const frame::Frame table = bench_table(days);
    rows_ = table.rows();
    last_ = virn::Timestamp{table.ds().back()};
    const virn::Record extra{{"rmse", 1.0}, {"args", virn::Record{}}};
    if (kind == Kind::prophet_single_file) {
      prophet::Model model(prophet::Settings::from_params({}, 0.9));
      model.fit(table.ds(), table.column("y").values);
      virn::Record info{{"time", virn::Timestamp::now()}, {"model", model.to_json()}};
      for (const auto& [key, value] : extra) info.set(key, value);
      virn::settings_codec::write_file(path_, info);
      return;
    }
    const virn::FittedModel fitted = backend().fit_and_validate_model(table, days * 24h * 9 / 10, 0.1);
    fitted.model->save(path_, extra);
  }

  Kind kind_;
  virn::ProphetBackend prophet_;
  virn::IForestBackend forest_;
  std::string path_;
  std::size_t rows_ = 0;
  virn::Timestamp last_;
};

using Kind = SavedModel::Kind;

// Judges the sample after the history with the model, loading it first.
// Cold: a new modification time before every load, so the file reads as a
// new one and is parsed (from the page cache), as for a series whose model
// left the cache or was refitted. Warm: the model is in the cache, as when a
// consumer judges a series sample after sample.
void judge(benchmark::State& state, Kind kind, bool cold) {
  const SavedModel& saved = SavedModel::get(kind, static_cast<int>(state.range(0)));
  saved.count_bytes(state);
  // The info file is what the cache knows a model by.
  const std::string& info = saved.path();
  auto stamp = std::filesystem::last_write_time(info);
  std::int64_t i = 0;
  for (auto _ : state) {
    if (cold) {
      stamp += 1s;
      std::filesystem::last_write_time(info, stamp);
      if (kind == Kind::forest) std::filesystem::last_write_time(info + ".caret", stamp);
    }
    const std::unique_ptr<virn::Model> model = saved.backend().load_model(info);
    benchmark::DoNotOptimize(model->predict(saved.last() + 300s * (1 + i % 12), 50.0));
    ++i;
  }
}

void BM_ProphetJudgeCold(benchmark::State& state) { judge(state, Kind::prophet, true); }
void BM_ProphetJudgeWarm(benchmark::State& state) { judge(state, Kind::prophet, false); }
void BM_SingleFileProphetJudgeCold(benchmark::State& state) { judge(state, Kind::prophet_single_file, true); }
void BM_ForestJudgeCold(benchmark::State& state) { judge(state, Kind::forest, true); }
void BM_ForestJudgeWarm(benchmark::State& state) { judge(state, Kind::forest, false); }
BENCHMARK(BM_ProphetJudgeCold)->Arg(30)->Arg(900)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProphetJudgeWarm)->Arg(30)->Arg(900)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SingleFileProphetJudgeCold)->Arg(30)->Arg(90)->Arg(900)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForestJudgeCold)->Arg(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForestJudgeWarm)->Arg(30)->Unit(benchmark::kMicrosecond);

}  // namespace
