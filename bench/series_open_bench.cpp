// Opening a series (settings plus the whole data file) at 30 and 900 days of
// samples every 300 s, with saving and the grid recomposition for scale.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "series/tavrix_series.hpp"
#include "util/timestamp.hpp"

namespace {

constexpr std::int64_t k_step_ns = 300'000'000'000;

// One folder per row count, built once and removed at exit.
class Folders {
 public:
  ~Folders() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  const std::string& get(std::int64_t rows) {
    if (root_.empty()) {
      std::string pattern = (std::filesystem::temp_directory_path() / "series_open_bench.XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
      root_ = pattern;
    }
    auto it = folders_.find(rows);
    if (it != folders_.end()) return it->second;
    const std::string folder = root_ + "/" + std::to_string(rows);
    virn::TavrixSeries series(folder, virn::Record{{"backend", "iforest"},
                                                   {"freq", "300s"},
                                                   {"min_train_period", "30d"},
                                                   {"max_history_period", "900d"},
                                                   {"autofit_period", "7d"},
                                                   {"sensitivity", 0.1},
                                                   {"best_model_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                                   {"last_fit_time", virn::Timestamp::now()}});
    const std::int64_t start = virn::Timestamp::from_civil(2024, 1, 1).ns;
    frame::Frame table({"y"});
    for (std::int64_t i = 0; i < rows; ++i) {
      table.append_row(start + i * k_step_ns, {{"y", 50.0 + 10.0 * std::sin(static_cast<double>(i) / 288.0)}});
    }
    series.replace_data(std::move(table));
    series.save_data();
    return folders_.emplace(rows, folder).first->second;
  }

 private:
  std::string root_;
  std::map<std::int64_t, std::string> folders_;
};

Folders g_folders;

void BM_OpenSeries(benchmark::State& state) {
  const std::string& folder = g_folders.get(state.range(0));
  for (auto _ : state) {
    virn::TavrixSeries series(folder);
    benchmark::DoNotOptimize(series.data().rows());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSeries)->Arg(8'640)->Arg(259'200)->Unit(benchmark::kMillisecond);

// Opening with given settings, as a consumer does for every row: the stored
// ones (the settings file is left alone), or with one setting that differs
// from the stored one at every opening (the file is rewritten each time).
void BM_OpenSeriesWithSettings(benchmark::State& state) {
  const std::string& folder = g_folders.get(8'640);
  const bool changing = state.range(0) != 0;
  std::int64_t i = 0;
  for (auto _ : state) {
    const virn::Record given{{"backend", "iforest"}, {"sensitivity", changing && (++i % 2) ? 0.2 : 0.1}};
    virn::TavrixSeries series(folder, given);
    benchmark::DoNotOptimize(series.data().rows());
  }
}
BENCHMARK(BM_OpenSeriesWithSettings)->ArgName("changing")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SaveData(benchmark::State& state) {
  virn::TavrixSeries series(g_folders.get(state.range(0)));
  for (auto _ : state) series.save_data();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SaveData)->Arg(8'640)->Arg(259'200)->Unit(benchmark::kMillisecond);

// What a fit does to the table before the backend sees it.
void BM_DedupSortGrid(benchmark::State& state) {
  const virn::TavrixSeries series(g_folders.get(state.range(0)));
  for (auto _ : state) {
    const frame::Frame sorted = series.data().dedup_keep_last().sorted_by_ds();
    const std::int64_t first = sorted.ds().front();
    const frame::Frame grid = sorted.on_grid(first, k_step_ns, sorted.ds().back()).drop_missing();
    benchmark::DoNotOptimize(grid.rows());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DedupSortGrid)->Arg(8'640)->Arg(259'200)->Unit(benchmark::kMillisecond);

}  // namespace
