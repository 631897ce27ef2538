// The context backend against the forest on the same series: one fit, and
// one judged row as a consumer pays it (model from the process's cache, the
// judgement, and for the context backend the state taken from the process
// and written over its file).
// The series: 30 days of 5-minute samples, a daily wave with noise.
// Counters: model_bytes and state_bytes are the files one series keeps.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "anomaly_detection/backend/backend.hpp"
#include "anomaly_detection/backend/context/context_backend.hpp"
#include "anomaly_detection/backend/context/context_filter.hpp"
#include "series/atomic_file.hpp"
#include "series/file_names.hpp"

namespace {

namespace fs = std::filesystem;
using virn::Timestamp;

constexpr std::int64_t k_step_ns = 300'000'000'000LL;
constexpr int k_rows = 30 * 288;
constexpr const char* k_model_id = "6f1c2b1e-8a0d-4c3e-9f7a-1b2c3d4e5f60";

double wave(int i, std::mt19937_64& rng) {
  std::normal_distribution<double> noise(0, 2);
  return 50 + 20 * std::sin(2 * 3.141592653589793 * i / 288) + noise(rng);
}

frame::Frame series_table() {
  std::mt19937_64 rng(42);
  frame::Frame table({"y"});
  const std::int64_t start = Timestamp::now().ns - std::int64_t{k_rows} * k_step_ns;
  for (int i = 0; i < k_rows; ++i) table.append_row(start + i * k_step_ns, {{"y", wave(i, rng)}});
  return table;
}

// 0: the forest, 1: the context backend, 2: the same with the state file's
// replacement left out of the timing (the judgement's own cost), 3: the
// context backend with no state kept (each row rebuilds it from the data).
const char* backend_name(const benchmark::State& state) { return state.range(0) == 0 ? "iforest" : "context"; }

void BM_Fit(benchmark::State& state) {
  const auto backend = virn::make_backend(backend_name(state));
  const frame::Frame table = series_table();
  for (auto _ : state) {
    auto fitted = backend->fit_and_validate_model(table, std::chrono::hours(24 * 7), 0.1);
    benchmark::DoNotOptimize(fitted.model);
  }
  state.SetLabel(backend_name(state));
}
BENCHMARK(BM_Fit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JudgedRow(benchmark::State& state) {
  const auto backend = virn::make_backend(backend_name(state));
  frame::Frame data = series_table();
  std::string root = (fs::temp_directory_path() / "virn-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) std::abort();
  const std::string modelfile = virn::file_names::model_path(root, k_model_id);
  backend->fit_and_validate_model(data, std::chrono::hours(24 * 7), 0.1).model->save(modelfile, {});
  std::mt19937_64 rng(7);
  int i = k_rows;
  for (auto _ : state) {
    const std::int64_t ds = data.ds().back() + k_step_ns;
    const double y = wave(i++, rng);
    const auto model = backend->load_model(modelfile);
    const virn::Verdict verdict = model->judge(Timestamp{ds}, y, virn::JudgeContext{data, root, k_model_id});
    if (state.range(0) == 2) state.PauseTiming();
    if (verdict.state && state.range(0) != 3) virn::overwrite_file(verdict.state->path, verdict.state->bytes);
    // The process keeps the state it left as well; a rebuild is timed
    // without it.
    if (state.range(0) == 3) virn::ContextModel::forget_kept_states();
    if (state.range(0) == 2) state.ResumeTiming();
    benchmark::DoNotOptimize(verdict.anomalous);
    state.PauseTiming();
    data.append_row(ds, {{"y", y}});
    state.ResumeTiming();
  }
  std::uintmax_t model_bytes = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().rfind("model-", 0) == 0) model_bytes += entry.file_size();
  }
  std::error_code ec;
  const auto state_bytes = fs::file_size(virn::file_names::state_path(root), ec);
  state.counters["model_bytes"] = static_cast<double>(model_bytes);
  state.counters["state_bytes"] = ec ? 0.0 : static_cast<double>(state_bytes);
  const char* labels[] = {"iforest", "context", "context, state write not timed", "context, state rebuilt"};
  state.SetLabel(labels[state.range(0)]);
  fs::remove_all(root);
}
BENCHMARK(BM_JudgedRow)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The judgement alone (no model file, no state file) of a usual value (0)
// and of one far enough out to be flagged (1), which it also compares with
// the heights the series' last rows reached.
void BM_JudgementOfAValue(benchmark::State& state) {
  std::mt19937_64 rng(42);
  std::vector<std::int64_t> ds;
  std::vector<double> y;
  for (int i = 0; i < k_rows; ++i) {
    ds.push_back(i * k_step_ns);
    y.push_back(wave(i, rng));
  }
  const virn::context::Params params = virn::context::fit(ds, y, 0.1);
  virn::context::State kept = virn::context::initial_state(params);
  for (int i = 0; i < k_rows; ++i) virn::context::step(params, kept, ds[i], y[i]);
  const virn::context::History history{ds, y, {}, {}};
  const std::int64_t at = ds.back() + k_step_ns;
  // A usual value; one four scales out but within the rows' range, which
  // reads the rows for their range; one far out, which would be flagged.
  const double value = state.range(0) == 0   ? wave(k_rows, rng)
                       : state.range(0) == 1 ? virn::context::expected_at(params, kept, at) + 4 * params.scale
                                             : 500.0;
  for (auto _ : state) {
    virn::context::State judged = kept;
    const virn::context::Judgement verdict = virn::context::step(params, judged, at, value, &history);
    benchmark::DoNotOptimize(verdict.score);
  }
  state.SetLabel(state.range(0) == 0   ? "a usual value"
                 : state.range(0) == 1 ? "a value 4 scales out, within the rows' range"
                                       : "a value far out (flagged)");
}
BENCHMARK(BM_JudgementOfAValue)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
