#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "prophet/model.hpp"

namespace prophet {

// Predictions of the cut-off models for the rows after their cut-off, in
// cut-off order.
struct CvTable {
  std::vector<TimeNs> ds;
  std::vector<double> yhat;
  std::vector<double> yhat_lower;
  std::vector<double> yhat_upper;
  std::vector<double> y;
  std::vector<TimeNs> cutoff;
};

// The initial window used when none is given: three horizons or the longest
// seasonal period of the fitted model, whichever is longer.
TimeNs default_initial(const Model& fitted, TimeNs horizon);

// Cut-off times in ascending order for training dates `ds` (sorted). Throws
// std::invalid_argument when the data is shorter than one horizon, or when no
// cut-off leaves the initial window before it.
std::vector<TimeNs> generate_cutoffs(std::span<const TimeNs> ds, TimeNs horizon, TimeNs period,
                                     TimeNs initial);

// One of `count` independent pieces of work, given its index; its result is
// opaque bytes, so that a runner can carry it across a process boundary.
using Task = std::function<std::string(std::size_t index)>;

// Runs task(0) .. task(count - 1) and returns their results in index order,
// or throws when one of them fails. The caller decides how: in this thread,
// in threads, in processes. The library never picks its own parallelism.
using TaskRunner = std::function<std::vector<std::string>(std::size_t count, const Task& task)>;

// The default runner: every task in this thread, one after the other; a
// task's exception passes through unchanged.
std::vector<std::string> run_in_order(std::size_t count, const Task& task);

// Refits the model's settings at every cut-off and predicts the horizon after
// it. `period` defaults to half a horizon and `initial` to default_initial.
// The cut-off fits are the tasks given to `runner` (empty: run_in_order);
// results that do not decode as the cut-offs' predictions throw
// std::runtime_error, so a runner may pass on what a worker sent unchecked.
// Without `intervals` the cut-off models simulate no uncertainty: the table's
// lower and upper bounds are NaN (so coverage counts 0), while yhat, which
// the simulation does not touch, is the same; the simulation is most of a
// cut-off fit's time.
CvTable cross_validation(const Model& fitted, TimeNs horizon,
                         std::optional<TimeNs> period = std::nullopt,
                         std::optional<TimeNs> initial = std::nullopt, const TaskRunner& runner = {},
                         bool intervals = true);

// Error metrics over rolling windows of the cross-validation rows sorted by
// horizon, each window holding `rolling_window` of the rows. mape is left out
// (empty) when some |y| is below 1e-8; coverage is always present.
struct Metrics {
  std::vector<TimeNs> horizon;
  std::vector<double> mse;
  std::vector<double> rmse;
  std::vector<double> mae;
  std::vector<double> mape;
  std::vector<double> mdape;
  std::vector<double> smape;
  std::vector<double> coverage;
};

Metrics performance_metrics(const CvTable& cv, double rolling_window = 0.1);

// performance_metrics(cv, rolling_window).rmse.front() without the other
// metrics and rows, for callers that rank models by it.
double first_window_rmse(const CvTable& cv, double rolling_window = 0.1);

}  // namespace prophet
