#pragma once

#include <optional>
#include <string>

#include "anomaly_detection/fit_result.hpp"
#include "anomaly_detection/series_settings.hpp"
#include "frame/frame.hpp"
#include "series/tavrix_series.hpp"
#include "series/value.hpp"
#include "util/timestamp.hpp"

// Fitting one model on a series. Callers outside the engine use it through
// anomaly_detection/functions.hpp; the engine's modules call each other directly.
//
// Once the preconditions hold and `last_fit_time` is written, a failure of
// the fit throws FitError (the attempt stays recorded, so the series is
// tried again after its refit period), except a StorageError, which passes
// unchanged after `last_fit_time` is put back, so the fit is retried as soon
// as the disk takes writes again. A series whose `freq` is not positive (an
// asynchronous module) is laid on a grid of its median sample spacing.
namespace virn::fitter {

FitResult fit(const std::string& folder, std::optional<Timestamp> fit_time, const Record& model_args);
FitResult fit(TavrixSeries& series, std::optional<Timestamp> fit_time, const Record& model_args);
FitResult fit(TavrixSeries& series, const SeriesSettings& settings, std::optional<Timestamp> fit_time,
              const Record& model_args);

// Whether the stored data span more than `min_train_period`, strictly,
// measured from the first row to the last in storage order (not from the
// earliest time to the latest). A table without rows, or whose first or
// last `ds` is missing, throws std::invalid_argument.
bool _validate_min_period(const frame::Frame& data, Duration min_train_period);

// The rows with a `ds`, of rows sharing one the last appended, in time
// order, without a missing value: what a fit sees of the series before any
// grid is laid.
frame::Frame _recorded_rows(const frame::Frame& data);

// Lays the data on the grid midnight + k * step, midnight being 00:00 of the
// earliest sample's day: of rows sharing a `ds` the last appended counts,
// each grid point from the one at or before the earliest sample to the one
// at or before the latest takes the values of the latest row at or before
// it (however old), and points with a missing value are dropped. Rows
// without a `ds` are ignored. A step that is not positive, or no row with a
// `ds`, throws std::invalid_argument.
frame::Frame _recompose_data(const frame::Frame& data, Duration step);

// Winsorising `y` without limits: every value passes unchanged. Kept as the
// one place where the prepared table could be cleaned before a fit.
frame::Frame _preprocess_data(frame::Frame data);

}  // namespace virn::fitter
