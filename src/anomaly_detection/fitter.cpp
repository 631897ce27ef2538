#include "anomaly_detection/fitter.hpp"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "anomaly_detection/engine_observer.hpp"
#include "anomaly_detection/series_settings.hpp"
#include "series/tavrix_exception.hpp"
#include "util/uuid.hpp"

namespace virn::fitter {
namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

double sensitivity_of(const TavrixSeries& series) {
  const Value value = series.get("sensitivity");
  if (!value.is_number()) {
    throw std::invalid_argument(fmt::format("setting sensitivity is not a number: a {}", kind_name(value.kind())));
  }
  return value.as_number();
}

}  // namespace

bool _validate_min_period(const frame::Frame& data, Duration min_train_period) {
  if (data.empty()) throw std::invalid_argument("the series holds no data to fit");
  const std::optional<std::int64_t> first = data.ds_at(0), last = data.ds_at(data.rows() - 1);
  if (!first || !last) throw std::invalid_argument("the series' first or last row has no time");
  return Duration{*last - *first} > min_train_period;
}

frame::Frame _recompose_data(const frame::Frame& data, Duration step) {
  if (step.count() <= 0) {
    throw std::invalid_argument(fmt::format("series frequency must be a positive span, not {} ns", step.count()));
  }
  frame::Frame rows = data.filter_rows([&](std::size_t row) { return data.ds_is_valid(row); });
  if (rows.empty()) throw std::invalid_argument("the series holds no timed data to fit");
  rows = rows.dedup_keep_last().sorted_by_ds();

  const std::int64_t earliest = rows.ds().front(), latest = rows.ds().back();
  const std::int64_t midnight = Timestamp{earliest}.midnight().ns;
  const std::int64_t s = step.count();
  const std::int64_t start = midnight + floor_div(earliest - midnight, s) * s;
  const std::int64_t end = midnight + floor_div(latest - midnight, s) * s;
  return rows.on_grid(start, s, end).drop_missing();
}

frame::Frame _preprocess_data(frame::Frame data) { return data; }

FitResult fit(TavrixSeries& series, std::optional<Timestamp> fit_time, const Record& model_args) {
  if (!series.is_set("min_train_period")) throw TavrixException(k_min_train_period_unset);
  if (!series.is_set("freq")) throw TavrixException(k_freq_unset);
  const Duration min_train_period = *engine_settings::duration(series, "min_train_period");
  const Duration freq = *engine_settings::duration(series, "freq");

  if (!_validate_min_period(series._data, min_train_period)) throw TavrixException(k_min_period_not_achieved);

  // Written before the model is built, so a fit that fails from here on is
  // not retried at every recording but only once the refit period passes.
  const auto started = std::chrono::steady_clock::now();
  const Timestamp last_fit_time = fit_time.value_or(Timestamp::now());
  series.set("last_fit_time", last_fit_time);

  const frame::Frame prepared = _preprocess_data(_recompose_data(series._data, freq));
  const std::unique_ptr<Backend> backend = engine_settings::backend(series);
  FittedModel fitted = backend->fit_and_validate_model(prepared, min_train_period, sensitivity_of(series), model_args);

  const std::string model_id = uuid4();
  Record extra{{"rmse", fitted.rmse ? Value(*fitted.rmse) : Value()}, {"args", Value(model_args)}};
  backend->save_model(engine_settings::model_file(series, model_id), *fitted.model, extra);
  FitResult result{model_id, fitted.rmse};
  if (EngineObserver* observer = engine_observer()) {
    observer->fitted(result, last_fit_time, std::chrono::steady_clock::now() - started);
  }
  return result;
}

FitResult fit(const std::string& folder, std::optional<Timestamp> fit_time, const Record& model_args) {
  TavrixSeries series(folder);
  return fit(series, fit_time, model_args);
}

}  // namespace virn::fitter
