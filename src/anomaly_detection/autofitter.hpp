#pragma once

#include <optional>
#include <string>
#include <vector>

#include "anomaly_detection/fit_result.hpp"
#include "anomaly_detection/series_settings.hpp"
#include "series/tavrix_series.hpp"
#include "series/value.hpp"
#include "util/timestamp.hpp"

// Fitting every candidate and choosing the best model. Callers outside the
// engine use it through anomaly_detection/functions.hpp.
namespace virn::autofitter {

FitResult autofit(const std::string& folder, std::optional<Timestamp> fit_time);
FitResult autofit(TavrixSeries& series, std::optional<Timestamp> fit_time);
FitResult autofit(TavrixSeries& series, const SeriesSettings& settings, std::optional<Timestamp> fit_time);

// The candidate hyper-parameter maps of a `grid_hps` setting: the cartesian
// product of its value lists, the first key varying slowest. An unset
// setting gives one empty candidate; a key whose value list is empty gives
// none. A set value that is not a map of lists throws std::invalid_argument.
std::vector<Record> _candidates(const Value& grid_hps);

// The position of the fit with the smallest RMSE, the first among equals.
// A fit without an RMSE (or with NaN) ranks after every number. `fits` must
// not be empty.
std::size_t _best(const std::vector<FitResult>& fits);

}  // namespace virn::autofitter
