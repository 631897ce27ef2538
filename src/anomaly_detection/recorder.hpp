#pragma once

#include <optional>
#include <string>
#include <vector>

#include "anomaly_detection/row_order.hpp"
#include "anomaly_detection/series_settings.hpp"
#include "series/tavrix_series.hpp"
#include "util/timestamp.hpp"

// Recording samples into a series. Callers outside the engine use it through
// anomaly_detection/functions.hpp; the engine's modules call each other directly.
namespace virn::recorder {

bool record(const std::string& folder, double value, std::optional<Timestamp> time);
bool record(TavrixSeries& series, double value, std::optional<Timestamp> time);
bool record(TavrixSeries& series, const SeriesSettings& settings, double value, std::optional<Timestamp> time);
bool record(const std::string& folder, const std::vector<double>& values, const std::vector<Timestamp>& times);
bool record(TavrixSeries& series, const std::vector<double>& values, const std::vector<Timestamp>& times);
bool record(TavrixSeries& series, const SeriesSettings& settings, const std::vector<double>& values,
            const std::vector<Timestamp>& times);

bool record_and_detect(const std::string& folder, double value, std::optional<Timestamp> time);
bool record_and_detect(TavrixSeries& series, double value, std::optional<Timestamp> time);
Verdict record_and_judge(TavrixSeries& series, double value, std::optional<Timestamp> time);

// Appends the rows after the stored ones (then, with RowOrder::by_time, puts
// the table in time order), drops what is older than `max_history_period`
// and saves the data: no refit and no verdict, for values judged elsewhere
// (a handover) or that a fit follows (training).
void append_without_refit(TavrixSeries& series, const SeriesSettings& settings, const std::vector<Timestamp>& times,
                          const std::vector<double>& values, RowOrder order = RowOrder::as_given);

// The backend that fitted the model: the series' `best_model_backend`, or for
// series fitted before that setting existed, what the model's files show;
// none when the model file is gone.
std::optional<std::string> _best_model_backend(const TavrixSeries& series, const std::string& model_id);

// The series' backend setting changed since its best model was fitted: the
// model cannot judge for the new backend, so the value is recorded with a
// refit forced and judged by the new model (one info line per series).
Verdict _refit_for_new_backend(TavrixSeries& series, const SeriesSettings& settings, const std::string& old_backend,
                            double value, std::optional<Timestamp> time);

// The value is recorded with a refit forced (the series' models are
// forgotten first) and judged by the model that refit chose. Throws "Model
// is not fitted yet." when the refit chose none; the value is stored then.
Verdict _refit_and_detect(TavrixSeries& series, const SeriesSettings& settings, double value,
                       std::optional<Timestamp> time);

// The model's info file is there, or cannot be looked for (the failure then
// shows where the model is read).
bool _model_file_present(const TavrixSeries& series, const std::string& model_id);

// The best model's info file is gone (deleted by hand, lost with a restored
// backup): without this the value would wait for a model that never comes
// and the series would stop growing, so the value is recorded with a refit
// and judged by the new model (one warning line).
Verdict _refit_for_lost_model(TavrixSeries& series, const SeriesSettings& settings, const std::string& model_id,
                           double value, std::optional<Timestamp> time);

// Appends the rows (time, value) after the stored ones, in the given order,
// with `floor` and `cap` cells when those settings are set. Only the data
// in memory changes; nothing is written.
void _add_data(TavrixSeries& series, const SeriesSettings& settings, const std::vector<Timestamp>& times,
               const std::vector<double>& values);

// When `max_history_period` is set, keeps only the rows whose `ds` is later
// than `now` minus it, strictly; rows without a `ds` go too.
void _clear_old_data(TavrixSeries& series, const SeriesSettings& settings, Timestamp now = Timestamp::now());

}  // namespace virn::recorder
