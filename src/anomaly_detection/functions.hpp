#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "anomaly_detection/backend/forecast_table.hpp"
#include "anomaly_detection/fit_result.hpp"
#include "anomaly_detection/row_order.hpp"
#include "anomaly_detection/series_settings.hpp"
#include "series/tavrix_series.hpp"
#include "series/value.hpp"
#include "util/timestamp.hpp"

// The detection engine: free operations on a series folder. This facade is
// the one door to them, for the rest of the program and for the engine's
// own modules alike; each call forwards unchanged to its module.
//
// Expected conditions (no model yet, too little history, settings missing)
// throw TavrixException with one of the fixed texts of
// series/tavrix_exception.hpp; everything else throws another
// std::exception.
//
// The engine takes no lock: a caller that works on a series (a consumer's
// row, a module in training, a forecast) holds the folder's SeriesLock
// around the whole unit of work, refits included.
//
// "Now" is always the local wall clock, read where an operation needs it.
//
// The overloads taking an open TavrixSeries let one opening serve a whole
// recording (judging, recording, refitting) instead of reading the data
// file once per step; they behave as the folder forms do, provided nothing
// else writes the folder meanwhile. The forms that also take the series'
// SeriesSettings are the steps of a larger operation, which reads the
// settings once and hands the same view to each step.
namespace virn::functions {

// Appends one sample (now when `time` is none), drops rows older than
// `max_history_period`, saves the data and refits when due. True when it
// refitted (the new best model is then in the series' settings).
bool record(const std::string& folder, double value, std::optional<Timestamp> time = std::nullopt);
bool record(TavrixSeries& series, double value, std::optional<Timestamp> time = std::nullopt);
bool record(TavrixSeries& series, const SeriesSettings& settings, double value, std::optional<Timestamp> time);
// A batch: values and times paired by position; the last time (not the
// latest) drives the refit trigger. An empty batch or sequences of different
// lengths throw std::invalid_argument, nothing stored.
bool record(const std::string& folder, const std::vector<double>& values, const std::vector<Timestamp>& times);
bool record(TavrixSeries& series, const std::vector<double>& values, const std::vector<Timestamp>& times);
bool record(TavrixSeries& series, const SeriesSettings& settings, const std::vector<double>& values,
            const std::vector<Timestamp>& times);

// Judges the value against the best model as it stands, then records it.
// True when anomalous. Without a best model the value is recorded (and a
// refit may run) and "Model is not fitted yet." is thrown.
bool record_and_detect(const std::string& folder, double value, std::optional<Timestamp> time = std::nullopt);
bool record_and_detect(TavrixSeries& series, double value, std::optional<Timestamp> time = std::nullopt);
// The same with the model's reasons (for backends that give them); the
// model's per-series state is written after the data file.
Verdict record_and_judge(TavrixSeries& series, double value, std::optional<Timestamp> time = std::nullopt);
void append_without_refit(TavrixSeries& series, const SeriesSettings& settings, const std::vector<Timestamp>& times,
                          const std::vector<double>& values, RowOrder order = RowOrder::as_given);

// Judges one value with the model `model_id` of the series; stores nothing.
bool detect(const std::string& folder, const std::string& model_id, double value,
            std::optional<Timestamp> time = std::nullopt);
bool detect(TavrixSeries& series, const std::string& model_id, double value,
            std::optional<Timestamp> time = std::nullopt);
bool detect(const TavrixSeries& series, const SeriesSettings& settings, const std::string& model_id, double value,
            std::optional<Timestamp> time);

// Fits one model on the stored data with the given hyper-parameters and
// saves it under a new id; never changes `best_model_id`.
FitResult fit(const std::string& folder, std::optional<Timestamp> fit_time = std::nullopt,
              const Record& model_args = {});
FitResult fit(TavrixSeries& series, std::optional<Timestamp> fit_time = std::nullopt,
              const Record& model_args = {});
FitResult fit(TavrixSeries& series, const SeriesSettings& settings, std::optional<Timestamp> fit_time,
              const Record& model_args);

// Fits every candidate of `grid_hps` (one empty candidate without it) and
// makes the one with the smallest RMSE the best model.
FitResult autofit(const std::string& folder, std::optional<Timestamp> fit_time = std::nullopt);
FitResult autofit(TavrixSeries& series, std::optional<Timestamp> fit_time = std::nullopt);
FitResult autofit(TavrixSeries& series, const SeriesSettings& settings, std::optional<Timestamp> fit_time);

// `period` future values from the best model, for backends that forecast.
ForecastTable forecast(const std::string& folder, std::int64_t period = 30);

}  // namespace virn::functions
