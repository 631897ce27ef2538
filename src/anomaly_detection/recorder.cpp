#include "anomaly_detection/recorder.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "anomaly_detection/functions.hpp"
#include "anomaly_detection/series_settings.hpp"
#include "series/tavrix_exception.hpp"

namespace virn::recorder {
namespace {

// The steps every recording shares once its rows are in `_data`.
void finish(TavrixSeries& series, Timestamp most_recent_ds) {
  _clear_old_data(series);
  series._save_data();
  // The samples are on disk from here on, whatever the refit does.

  const std::optional<Duration> autofit_period = engine_settings::duration(series, "autofit_period");
  const Value last_fit = series.get("last_fit_time");
  bool due = !is_set(last_fit);
  if (!due && autofit_period) due = most_recent_ds - last_fit.as_timestamp() > *autofit_period;
  if (due) functions::autofit(series, most_recent_ds);
}

}  // namespace

void _add_data(TavrixSeries& series, const std::vector<Timestamp>& times, const std::vector<double>& values) {
  if (times.size() != values.size()) {
    throw std::invalid_argument(fmt::format("cannot pair {} values with {} times", values.size(), times.size()));
  }
  if (times.empty()) throw std::invalid_argument("no samples to record");

  const Value floor = series.get("floor");
  const Value cap = series.get("cap");
  const bool with_floor = is_set(floor), with_cap = is_set(cap);
  // Build the new rows as one table and append it whole: appending row by
  // row would re-check the column union for every sample of a batch.
  std::vector<frame::Column> columns;
  columns.push_back({"y", values, {}});
  if (with_floor) columns.push_back({"floor", std::vector<double>(values.size(), floor.as_number()), {}});
  if (with_cap) columns.push_back({"cap", std::vector<double>(values.size(), cap.as_number()), {}});
  std::vector<std::int64_t> ds(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) ds[i] = times[i].ns;

  frame::Frame rows;
  rows.assign(std::move(ds), {}, std::move(columns));
  series._data.append(rows);
}

void _clear_old_data(TavrixSeries& series, Timestamp now) {
  const std::optional<Duration> history = engine_settings::duration(series, "max_history_period");
  if (!history) return;
  const std::int64_t bound = (now - *history).ns;
  const frame::Frame& data = series._data;
  bool any_dropped = false;
  for (std::size_t row = 0; row < data.rows() && !any_dropped; ++row) {
    any_dropped = !data.ds_is_valid(row) || data.ds()[row] <= bound;
  }
  if (!any_dropped) return;  // spare a copy of the table in the common case
  series._data = data.filter_rows([&](std::size_t row) { return data.ds_is_valid(row) && data.ds()[row] > bound; });
}

void record(TavrixSeries& series, double value, std::optional<Timestamp> time) {
  const Timestamp ds = time.value_or(Timestamp::now());
  _add_data(series, {ds}, {value});
  finish(series, ds);
}

void record(TavrixSeries& series, const std::vector<double>& values, const std::vector<Timestamp>& times) {
  _add_data(series, times, values);
  finish(series, times.back());
}

void record(const std::string& folder, double value, std::optional<Timestamp> time) {
  TavrixSeries series(folder);
  record(series, value, time);
}

void record(const std::string& folder, const std::vector<double>& values, const std::vector<Timestamp>& times) {
  TavrixSeries series(folder);
  record(series, values, times);
}

bool record_and_detect(TavrixSeries& series, double value, std::optional<Timestamp> time) {
  const Value best_model_id = series.get("best_model_id");
  const bool has_model = is_set(best_model_id);
  bool verdict = false;
  if (has_model) {
    if (!best_model_id.is_text()) {
      throw std::invalid_argument(
          fmt::format("setting best_model_id is not a model id: a {}", kind_name(best_model_id.kind())));
    }
    verdict = functions::detect(series, best_model_id.as_text(), value, time);
  }
  functions::record(series, value, time);
  if (!has_model) throw TavrixException(k_model_not_fitted);
  return verdict;
}

bool record_and_detect(const std::string& folder, double value, std::optional<Timestamp> time) {
  TavrixSeries series(folder);
  return record_and_detect(series, value, time);
}

}  // namespace virn::recorder
