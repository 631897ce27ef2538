#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "anomaly_detection/backend/backend.hpp"
#include "anomaly_detection/backend/context/context_filter.hpp"

namespace virn {

// What the context backend learnt from a series: its season, level, trend
// and the shape of its residuals, and the state at the end of the history
// it was fitted on. Judging a value it reads the series' state file, or
// rebuilds the state by replaying the series' last rows when that file is
// missing, unreadable or describes other rows, and leaves the state after
// the value to be written with the data. The state a process left a series
// in is also kept in memory for its next row.
class ContextModel final : public Model {
 public:
  ContextModel(std::shared_ptr<const context::Params> params, context::State base)
      : params_(std::move(params)), base_(base) {}

  // The value against the state at the end of the training rows.
  bool predict(Timestamp ds, double y) const override;
  Verdict judge(Timestamp ds, double y, const JudgeContext& context) const override;
  // The info file holds everything: "time", "context" (the parameters),
  // "state" (the base state), then `extra`.
  void save(const std::string& modelfile, const Record& extra) const override;
  ForecastTable forecast(std::int64_t period) const override;

  const context::Params& params() const { return *params_; }

  // The state after every row of `data` timed before `before` (at most the
  // last context::k_replay_rows of them), replayed from the start.
  context::State replay(const frame::Frame& data, std::int64_t before) const;

  // The rows of `data` timed from `from` through `to`, each judged as the
  // engine judges a value on its arrival: the state replayed from the rows
  // before `from`, then carried from row to row. Deterministic: the same
  // data and model give the same verdicts and reasons.
  struct JudgedRow {
    std::int64_t ds = 0;
    double y = 0;
    Verdict verdict;
  };
  std::vector<JudgedRow> judge_rows(const frame::Frame& data, std::int64_t from, std::int64_t to) const;

  // Judging keeps each series' state in the process as well as in its file,
  // and takes it from there while the series' last row is the one it ends
  // with. A process that changed state files under itself (a test of their
  // loss) drops what it kept.
  static void forget_kept_states();

 private:
  Explanation explanation_of(const context::Judgement& judgement) const;

  std::shared_ptr<const context::Params> params_;
  context::State base_;
};

// Judges values in their context (season, level, trend, the series' own
// recent surprise) and explains each verdict. No validation error, no
// forecast.
class ContextBackend final : public Backend {
 public:
  std::string_view name() const override { return "context"; }

  // No hyper-parameters: every one is derived from the data, and a
  // candidate map that holds any is refused.
  FittedModel fit_and_validate_model(const frame::Frame& table, Duration min_train_period,
                                     double sensitivity = 0.2, const Record& params = {}) const override;
  // The engine's fits come here: the rows at the times they came, which is
  // where they are judged.
  bool fits_recorded_rows() const override { return true; }
  FittedModel fit_recorded_rows(const frame::Frame& rows, Duration step, double sensitivity,
                                const Record& params) const override;
  std::unique_ptr<Model> load_model(const std::string& modelfile) const override;
};

}  // namespace virn
