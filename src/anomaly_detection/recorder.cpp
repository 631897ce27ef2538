#include "anomaly_detection/recorder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "anomaly_detection/autofitter.hpp"
#include "anomaly_detection/detector.hpp"
#include "anomaly_detection/series_settings.hpp"
#include "anomaly_detection/unreadable_model_error.hpp"
#include "series/atomic_file.hpp"
#include "series/file_names.hpp"
#include "series/tavrix_exception.hpp"
#include "util/log.hpp"

namespace virn::recorder {
namespace {

// The steps every recording shares once its rows are appended; true when
// it refitted.
bool finish(TavrixSeries& series, const SeriesSettings& settings, Timestamp most_recent_ds) {
  _clear_old_data(series, settings);
  series.save_data();
  // The samples are on disk from here on, whatever the refit does.

  const std::optional<Duration>& autofit_period = settings.autofit_period.get();
  const Value last_fit = series.get("last_fit_time");
  bool due = !is_set(last_fit);
  if (!due && autofit_period) due = most_recent_ds - last_fit.as_timestamp() > *autofit_period;
  if (due) autofitter::autofit(series, settings, most_recent_ds);
  return due;
}

}  // namespace

void _add_data(TavrixSeries& series, const SeriesSettings& settings, const std::vector<Timestamp>& times,
               const std::vector<double>& values) {
  if (times.size() != values.size()) {
    throw std::invalid_argument(fmt::format("cannot pair {} values with {} times", values.size(), times.size()));
  }
  if (times.empty()) throw std::invalid_argument("no samples to record");

  const std::optional<double>& floor = settings.floor.get();
  const std::optional<double>& cap = settings.cap.get();
  // Build the new rows as one table and append it whole: appending row by
  // row would re-check the column union for every sample of a batch.
  std::vector<frame::Column> columns;
  columns.push_back({"y", values, {}});
  if (floor) columns.push_back({"floor", std::vector<double>(values.size(), *floor), {}});
  if (cap) columns.push_back({"cap", std::vector<double>(values.size(), *cap), {}});
  std::vector<std::int64_t> ds(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) ds[i] = times[i].ns;

  frame::Frame rows;
  rows.assign(std::move(ds), {}, std::move(columns));
  series.append_rows(rows);
}

void _clear_old_data(TavrixSeries& series, const SeriesSettings& settings, Timestamp now) {
  const std::optional<Duration>& history = settings.max_history_period.get();
  if (history) series.drop_rows_through((now - *history).ns);
}

void append_without_refit(TavrixSeries& series, const SeriesSettings& settings, const std::vector<Timestamp>& times,
                          const std::vector<double>& values, RowOrder order) {
  _add_data(series, settings, times, values);
  if (order == RowOrder::by_time) series.replace_data(series.data().sorted_by_ds());
  _clear_old_data(series, settings);
  series.save_data();
}

bool record(TavrixSeries& series, const SeriesSettings& settings, double value, std::optional<Timestamp> time) {
  const Timestamp ds = time.value_or(Timestamp::now());
  _add_data(series, settings, {ds}, {value});
  return finish(series, settings, ds);
}

bool record(TavrixSeries& series, const SeriesSettings& settings, const std::vector<double>& values,
            const std::vector<Timestamp>& times) {
  _add_data(series, settings, times, values);
  return finish(series, settings, times.back());
}

bool record(TavrixSeries& series, double value, std::optional<Timestamp> time) {
  return record(series, SeriesSettings(series), value, time);
}

bool record(TavrixSeries& series, const std::vector<double>& values, const std::vector<Timestamp>& times) {
  return record(series, SeriesSettings(series), values, times);
}

bool record(const std::string& folder, double value, std::optional<Timestamp> time) {
  TavrixSeries series(folder);
  return record(series, value, time);
}

bool record(const std::string& folder, const std::vector<double>& values, const std::vector<Timestamp>& times) {
  TavrixSeries series(folder);
  return record(series, values, times);
}

Verdict record_and_judge(TavrixSeries& series, double value, std::optional<Timestamp> time) {
  const SeriesSettings settings(series);
  const Value best_model_id = series.get("best_model_id");
  const bool has_model = is_set(best_model_id);
  Verdict verdict;
  if (has_model) {
    if (!best_model_id.is_text()) {
      throw UnreadableModelError(
          fmt::format("setting best_model_id is not a model id: a {}", kind_name(best_model_id.kind())));
    }
    const std::optional<std::string> fitted_by = _best_model_backend(series, best_model_id.as_text());
    // A backend setting that names no backend fails in the judgement below.
    if (fitted_by && settings.backend.is_valid() && *fitted_by != *settings.backend.get()) {
      return _refit_for_new_backend(series, settings, *fitted_by, value, time);
    }
    if (!_model_file_present(series, best_model_id.as_text())) {
      return _refit_for_lost_model(series, settings, best_model_id.as_text(), value, time);
    }
    verdict = detector::judge(series, settings, best_model_id.as_text(), value, time);
  }
  record(series, settings, value, time);
  if (!has_model) throw TavrixException(k_model_not_fitted);
  // The state follows the data file it describes; a unit of work cut between
  // the two, or inside the state's own write, leaves a state that no longer
  // matches the data's last row or does not decode, which the model
  // recognises and rebuilds from the data.
  if (verdict.state) overwrite_file(verdict.state->path, verdict.state->bytes);
  return verdict;
}

bool record_and_detect(TavrixSeries& series, double value, std::optional<Timestamp> time) {
  return record_and_judge(series, value, time).anomalous;
}

std::optional<std::string> _best_model_backend(const TavrixSeries& series, const std::string& model_id) {
  const Value stored = series.get("best_model_backend");
  if (stored.is_text() && !stored.as_text().empty()) return stored.as_text();
  // Series fitted before the backend was kept beside the model: only the
  // forest writes a pipeline file next to its info file.
  const std::string info = engine_settings::model_file(series, model_id);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(info, ec)) return std::nullopt;
  return std::filesystem::is_regular_file(info + std::string(file_names::k_pipeline_suffix), ec) ? "iforest"
                                                                                                  : "prophet";
}

Verdict _refit_and_detect(TavrixSeries& series, const SeriesSettings& settings, double value,
                          std::optional<Timestamp> time) {
  // Without a fit time the recording below fits at once, from the data kept.
  series.clear_models();
  record(series, settings, value, time);
  const Value refitted = series.get("best_model_id");
  if (!is_set(refitted) || !refitted.is_text()) throw TavrixException(k_model_not_fitted);
  // The value is stored already; the model's state, if it keeps one, is
  // rebuilt at the next judgement.
  Verdict verdict = detector::judge(series, settings, refitted.as_text(), value, time);
  verdict.state.reset();
  return verdict;
}

Verdict _refit_for_new_backend(TavrixSeries& series, const SeriesSettings& settings, const std::string& old_backend,
                            double value, std::optional<Timestamp> time) {
  log::info(fmt::format("[record_and_detect] Series {} was fitted with backend {} and now uses {}; refitting it",
                        series.datafolder(), old_backend, *settings.backend.get()));
  return _refit_and_detect(series, settings, value, time);
}

bool _model_file_present(const TavrixSeries& series, const std::string& model_id) {
  struct stat info {};
  return ::stat(engine_settings::model_file(series, model_id).c_str(), &info) == 0 || errno != ENOENT;
}

Verdict _refit_for_lost_model(TavrixSeries& series, const SeriesSettings& settings, const std::string& model_id,
                           double value, std::optional<Timestamp> time) {
  log::warning(fmt::format("[record_and_detect] Series {}: the file of its best model {} is gone; refitting it",
                           series.datafolder(), model_id));
  return _refit_and_detect(series, settings, value, time);
}

bool record_and_detect(const std::string& folder, double value, std::optional<Timestamp> time) {
  TavrixSeries series(folder);
  return record_and_detect(series, value, time);
}

}  // namespace virn::recorder
