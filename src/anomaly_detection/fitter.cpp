/*
 * Fits one model on a series' stored rows, saves it and returns its id with the validation error.
 * The shorter fit overloads open the series or read its settings, then hand over to the one that
 * does the work. That one checks the preconditions, records last_fit_time, prepares the rows in
 * the form the backend takes, fits them and saves the model under a new id. An error before
 * last_fit_time is written leaves the old time in place; after that, the handlers decide whether
 * the attempt still counts.
 */
#include "anomaly_detection/fitter.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "anomaly_detection/engine_observer.hpp"
#include "anomaly_detection/fit_error.hpp"
#include "anomaly_detection/series_settings.hpp"
#include "series/storage_error.hpp"
#include "series/tavrix_exception.hpp"
#include "util/floor_div.hpp"
#include "util/uuid.hpp"
#include "util/worker_counters.hpp"

namespace virn::fitter {
namespace {

// The step of a series without a usable interval (asynchronous modules
// report 0): the median spacing of its distinct recorded times, at least one
// second, so that irregular series still lie on a grid close to their pace.
Duration median_spacing(const frame::Frame& data) {
  std::vector<std::int64_t> times;
  times.reserve(data.rows());
  for (std::size_t row = 0; row < data.rows(); ++row) {
    if (data.ds_is_valid(row)) times.push_back(data.ds()[row]);
  }
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  // Two distinct times guarantee one gap, so the subtraction below cannot wrap and the median
  // index exists. fit calls this inside its try block, so the error leaves there as a FitError.
  if (times.size() < 2) throw std::invalid_argument("the series has no interval and too few samples to derive one");
  std::vector<std::int64_t> gaps(times.size() - 1);
  for (std::size_t i = 1; i < times.size(); ++i) gaps[i - 1] = times[i] - times[i - 1];
  // Only the middle element must be in place; for an even count it is the upper of the two middle
  // gaps.
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  const std::int64_t second = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
  // Rounds down to whole seconds, but not below one: gaps of 60.4, 60.5 and 179.1 s give a step of
  // 60 s, gaps of 0.2 s give 1 s.
  return Duration{std::max(gaps[gaps.size() / 2] / second, std::int64_t{1}) * second};
}

// Runs while fit handles a StorageError. A second failure is swallowed here so that fit can
// rethrow the first.
void restore_last_fit_time(TavrixSeries& series, const Value& previous) noexcept {
  try {
    if (previous.is_none()) {
      series.erase("last_fit_time");
    } else {
      series.set("last_fit_time", previous);
    }
  } catch (const std::exception&) {
    // The disk is still refusing; the attempt then counts as made.
  }
}

}  // namespace

bool _validate_min_period(const frame::Frame& data, Duration min_train_period) {
  if (data.empty()) throw std::invalid_argument("the series holds no data to fit");
  const std::optional<std::int64_t> first = data.ds_at(0), last = data.ds_at(data.rows() - 1);
  if (!first || !last) throw std::invalid_argument("the series' first or last row has no time");
  return Duration{*last - *first} > min_train_period;
}

namespace {

frame::Frame timed_rows(const frame::Frame& data) {
  frame::Frame rows = data.filter_rows([&](std::size_t row) { return data.ds_is_valid(row); });
  if (rows.empty()) throw std::invalid_argument("the series holds no timed data to fit");
  // Duplicates go before sorting, while storage order still tells which row was appended last.
  return rows.dedup_keep_last().sorted_by_ds();
}

}  // namespace

frame::Frame _recorded_rows(const frame::Frame& data) {
  // Dropping comes after the duplicates are resolved: if the last row of a time lacks a value, the
  // earlier one does not take its place.
  frame::Frame rows = timed_rows(data).drop_missing();
  if (rows.empty()) throw std::invalid_argument("the series holds no timed data to fit");
  return rows;
}

frame::Frame _recompose_data(const frame::Frame& data, Duration step) {
  if (step.count() <= 0) {
    throw std::invalid_argument(fmt::format("series frequency must be a positive span, not {} ns", step.count()));
  }
  const frame::Frame rows = timed_rows(data);

  const std::int64_t earliest = rows.ds().front(), latest = rows.ds().back();
  const std::int64_t midnight = Timestamp{earliest}.midnight().ns;
  const std::int64_t s = step.count();
  // With a step of 15 minutes, samples from 10:07 to 10:52 give a grid from 10:00 to 10:45. The
  // 10:00 point has no row at or before it, so it comes out missing and is dropped.
  const std::int64_t start = midnight + floor_div(earliest - midnight, s) * s;
  const std::int64_t end = midnight + floor_div(latest - midnight, s) * s;
  return rows.on_grid(start, s, end).drop_missing();
}

frame::Frame _preprocess_data(frame::Frame data) { return data; }

FitResult fit(TavrixSeries& series, const SeriesSettings& settings, std::optional<Timestamp> fit_time,
              const Record& model_args) {
  if (!settings.min_train_period.is_set()) throw TavrixException(k_min_train_period_unset);
  if (!settings.freq.is_set()) throw TavrixException(k_freq_unset);
  const Duration min_train_period = *settings.min_train_period.get();
  const Duration freq = *settings.freq.get();

  if (!_validate_min_period(series.data(), min_train_period)) throw TavrixException(k_min_period_not_achieved);

  // Written before the model is built, so a fit that fails from here on is
  // not retried at every recording but only once the refit period passes.
  const auto started = std::chrono::steady_clock::now();
  const Timestamp last_fit_time = fit_time.value_or(Timestamp::now());
  // Must be read before the next line overwrites it, as it is what a StorageError puts back.
  const Value previous_fit_time = series.get("last_fit_time");
  series.set("last_fit_time", last_fit_time);

  FitResult result;
  try {
    const Duration step = freq.count() > 0 ? freq : median_spacing(series.data());
    const std::unique_ptr<Backend> backend = engine_settings::backend(settings);
    const double sensitivity = *settings.sensitivity.get();
    FittedModel fitted =
        backend->fits_recorded_rows()
            ? backend->fit_recorded_rows(_recorded_rows(series.data()), step, sensitivity, model_args)
            : backend->fit_and_validate_model(_preprocess_data(_recompose_data(series.data(), step)),
                                              min_train_period, sensitivity, model_args);

    const std::string model_id = uuid4();
    Record extra{{"rmse", fitted.rmse ? Value(*fitted.rmse) : Value()}, {"args", Value(model_args)}};
    fitted.model->save(engine_settings::model_file(series, model_id), extra);
    result = FitResult{model_id, fitted.rmse};
  } catch (const StorageError&) {
    // The disk, not the series, failed: put the previous fit time back so
    // that the fit is tried again at the next row once the disk has room.
    restore_last_fit_time(series, previous_fit_time);
    throw;
  } catch (const TavrixException&) {
    // Passes on unwrapped, with the new last_fit_time kept and no failed fit counted.
    throw;
  } catch (const std::exception& e) {
    counters::add(counters::Counter::fits_failed);
    throw FitError(fmt::format("fit of series {} failed: {}", series.datafolder(), e.what()));
  }
  // Reached only once the model is saved, so failed fits add no duration and the observer does not
  // hear of them.
  counters::observe_fit(std::chrono::steady_clock::now() - started);
  if (EngineObserver* observer = engine_observer()) {
    observer->fitted(result, last_fit_time, std::chrono::steady_clock::now() - started);
  }
  return result;
}

FitResult fit(TavrixSeries& series, std::optional<Timestamp> fit_time, const Record& model_args) {
  return fit(series, SeriesSettings(series), fit_time, model_args);
}

FitResult fit(const std::string& folder, std::optional<Timestamp> fit_time, const Record& model_args) {
  TavrixSeries series(folder);
  return fit(series, fit_time, model_args);
}

}  // namespace virn::fitter
