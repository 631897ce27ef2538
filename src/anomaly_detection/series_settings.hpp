#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "anomaly_detection/backend/backend.hpp"
#include "series/tavrix_series.hpp"
#include "series/value.hpp"
#include "util/timestamp.hpp"

namespace virn {

// One setting as it was read: its value, none when unset, or the error that
// reading it raised. The error is raised again at each use, so a setting
// that cannot work fails the step that needs it, and only that step, as
// when every step read the setting itself.
template <class T>
class CheckedSetting {
 public:
  CheckedSetting() = default;
  explicit CheckedSetting(std::optional<T> value) : value_(std::move(value)) {}
  explicit CheckedSetting(std::exception_ptr error) : error_(std::move(error)) {}

  // False only when the setting read as unset; a value that failed its
  // check counts as set.
  bool is_set() const { return value_.has_value() || error_ != nullptr; }
  bool is_valid() const { return error_ == nullptr; }
  // Throws the error when the value failed its check.
  const std::optional<T>& get() const {
    if (error_) std::rethrow_exception(error_);
    return value_;
  }

 private:
  std::optional<T> value_;
  std::exception_ptr error_;
};

// The settings of a series that the engine reads and never writes, read and
// checked once when an operation starts and handed to each of its steps
// (judging, recording, fitting every candidate), instead of each step
// looking them up and parsing durations again. The model state
// (`best_model_id`, `best_model_backend`, `last_fit_time`) is not here: the
// operation itself rewrites it, so it is read from the series when needed.
// The view does not follow later writes of these settings.
struct SeriesSettings {
  explicit SeriesSettings(const TavrixSeries& series);

  // The backend's name; a value that is not a text fails with
  // std::runtime_error quoting it.
  CheckedSetting<std::string> backend;
  // None when the setting is unset (absent, none, empty text, ...); a set
  // value that is not a valid duration text fails with std::invalid_argument
  // naming the setting and quoting the value.
  CheckedSetting<Duration> freq;
  CheckedSetting<Duration> min_train_period;
  CheckedSetting<Duration> max_history_period;
  CheckedSetting<Duration> autofit_period;
  // A value that is not a number, absence included, fails with
  // std::invalid_argument.
  CheckedSetting<double> sensitivity;
  // None when the setting is unset; a set value that is not a number fails
  // with ValueKindError.
  CheckedSetting<double> floor;
  CheckedSetting<double> cap;
  // As stored; the autofitter derives its candidates from it.
  Value grid_hps;
};

// Helpers for the engine's modules.
namespace engine_settings {

// The backend named by the `backend` setting, selected anew on every call.
// A setting that names no backend (unset, another kind, or a text that
// differs in any way from a backend's name) throws std::runtime_error
// quoting it.
std::unique_ptr<Backend> backend(const SeriesSettings& settings);

// "{folder}/model-{model_id}". A model id that would lead out of the folder
// (a "/" in it) throws std::invalid_argument.
std::string model_file(const TavrixSeries& series, const std::string& model_id);

}  // namespace engine_settings
}  // namespace virn
