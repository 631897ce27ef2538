/*
 * Forwards the engine's operations to the recorder, detector, fitter, autofitter and forecaster,
 * adding no checks or state and handing back their results and exceptions as they come. For
 * recording, the overloads form a chain inside the recorder: the folder form opens the series, the
 * series form reads its settings, and the settings form does the work.
 */
#include "anomaly_detection/functions.hpp"

#include "anomaly_detection/autofitter.hpp"
#include "anomaly_detection/detector.hpp"
#include "anomaly_detection/fitter.hpp"
#include "anomaly_detection/forecaster.hpp"
#include "anomaly_detection/recorder.hpp"

namespace virn::functions {

bool record(const std::string& folder, double value, std::optional<Timestamp> time) {
  return recorder::record(folder, value, time);
}
bool record(TavrixSeries& series, double value, std::optional<Timestamp> time) {
  return recorder::record(series, value, time);
}
// A refit runs when no fit time is stored, or when the sample is later than the last fit by
// strictly more than `autofit_period`. With a period of one day and a last fit at Monday 10:00, a
// sample at Tuesday 10:00 does not refit, but one a second later does.
bool record(TavrixSeries& series, const SeriesSettings& settings, double value, std::optional<Timestamp> time) {
  return recorder::record(series, settings, value, time);
}
bool record(const std::string& folder, const std::vector<double>& values, const std::vector<Timestamp>& times) {
  return recorder::record(folder, values, times);
}
bool record(TavrixSeries& series, const std::vector<double>& values, const std::vector<Timestamp>& times) {
  return recorder::record(series, values, times);
}
// Here values come before times, the reverse of append_without_refit.
bool record(TavrixSeries& series, const SeriesSettings& settings, const std::vector<double>& values,
            const std::vector<Timestamp>& times) {
  return recorder::record(series, settings, values, times);
}

bool record_and_detect(const std::string& folder, double value, std::optional<Timestamp> time) {
  return recorder::record_and_detect(folder, value, time);
}
// Runs the same path as record_and_judge and keeps only the anomalous flag, so it writes the
// model's state as well.
bool record_and_detect(TavrixSeries& series, double value, std::optional<Timestamp> time) {
  return recorder::record_and_detect(series, value, time);
}

Verdict record_and_judge(TavrixSeries& series, double value, std::optional<Timestamp> time) {
  return recorder::record_and_judge(series, value, time);
}
// Takes times first, then values. With RowOrder::by_time the sort covers the stored rows too, and
// it happens before old rows are dropped and the data is saved.
void append_without_refit(TavrixSeries& series, const SeriesSettings& settings, const std::vector<Timestamp>& times,
                          const std::vector<double>& values, RowOrder order) {
  recorder::append_without_refit(series, settings, times, values, order);
}

bool detect(const std::string& folder, const std::string& model_id, double value, std::optional<Timestamp> time) {
  return detector::detect(folder, model_id, value, time);
}
bool detect(TavrixSeries& series, const std::string& model_id, double value, std::optional<Timestamp> time) {
  return detector::detect(series, model_id, value, time);
}
bool detect(const TavrixSeries& series, const SeriesSettings& settings, const std::string& model_id, double value,
            std::optional<Timestamp> time) {
  return detector::detect(series, settings, model_id, value, time);
}

FitResult fit(const std::string& folder, std::optional<Timestamp> fit_time, const Record& model_args) {
  return fitter::fit(folder, fit_time, model_args);
}
FitResult fit(TavrixSeries& series, std::optional<Timestamp> fit_time, const Record& model_args) {
  return fitter::fit(series, fit_time, model_args);
}
FitResult fit(TavrixSeries& series, const SeriesSettings& settings, std::optional<Timestamp> fit_time,
              const Record& model_args) {
  return fitter::fit(series, settings, fit_time, model_args);
}

FitResult autofit(const std::string& folder, std::optional<Timestamp> fit_time) {
  return autofitter::autofit(folder, fit_time);
}
FitResult autofit(TavrixSeries& series, std::optional<Timestamp> fit_time) {
  return autofitter::autofit(series, fit_time);
}
// The recorder calls the autofitter directly when a refit is due, so logic added here would miss
// the refits that recording triggers.
FitResult autofit(TavrixSeries& series, const SeriesSettings& settings, std::optional<Timestamp> fit_time) {
  return autofitter::autofit(series, settings, fit_time);
}

ForecastTable forecast(const std::string& folder, std::int64_t period) {
  return forecaster::forecast(folder, period);
}

}  // namespace virn::functions
