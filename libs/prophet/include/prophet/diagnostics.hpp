#pragma once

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

// Refits the model's settings at every cut-off and predicts the horizon after
// it. `period` defaults to half a horizon and `initial` to default_initial.
// The cut-off fits run in `workers` forked processes (0: one per online core);
// every one of them has ended when this returns, also when it throws.
// Without `intervals` the cut-off models simulate no uncertainty: the table's
// lower and upper bounds are NaN (so coverage counts 0), while yhat, which
// the simulation does not touch, is the same; the simulation is most of a
// cut-off fit's time.
CvTable cross_validation(const Model& fitted, TimeNs horizon,
                         std::optional<TimeNs> period = std::nullopt,
                         std::optional<TimeNs> initial = std::nullopt, int workers = 0,
                         bool intervals = true);

// Cut-off workers of all processes on the host that share `directory` hold
// at most `count` slots together (0: one per online core), so that several
// fits at once do not run more fit processes than there are cores. A
// cross-validation waits until one slot is free, then takes as many more as
// are free, up to its worker count, and runs one worker per slot held: a fit
// alone still uses every core. A slot is an flock on "slot-{i}" in the
// directory, which the kernel drops however its holder ends. An empty
// directory switches the limit off, and so does one that cannot be made or
// is not the caller's own. The default is "/tmp/prophet-cv-slots-{uid}",
// one slot per core.
void set_cv_slots(std::string directory, int count = 0);

// Told of every change in the slots this process holds (+n taken, -n given
// back); for tests that watch the limit. Empty: nobody is told.
void set_cv_slot_observer(std::function<void(int)> observer);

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
