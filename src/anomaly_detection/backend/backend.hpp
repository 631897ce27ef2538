#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "anomaly_detection/backend/forecast_table.hpp"
#include "frame/frame.hpp"
#include "series/value.hpp"
#include "util/timestamp.hpp"

namespace virn {

// A fitted model. Only the backend that fitted or loaded it knows what is
// inside; the engine holds it just long enough to hand it back to that
// same backend once (to save it, or to judge or forecast with it).
class Model {
 public:
  virtual ~Model() = default;
};

// What a fit gives: the model and its validation error (RMSE), none when
// the backend does not validate.
struct FittedModel {
  std::unique_ptr<Model> model;
  std::optional<double> rmse;
};

// One kind of anomaly model. A backend is stateless: everything a later call
// needs lies in the model files it wrote. Backends catch nothing and throw
// no TavrixException: every failure inside one reaches the engine as a
// general failure (std::exception).
class Backend {
 public:
  virtual ~Backend() = default;

  // The exact name that selects this backend ("iforest", "prophet").
  virtual std::string_view name() const = 0;

  // Fits a model on a prepared table: `ds` ascending on a regular grid, then
  // `y`, then `floor` and `cap` where the series has them, no missing cell.
  // `min_train_period` is the series' minimum training span; `sensitivity`
  // the series setting (0.2 for a caller without one); `params` one
  // candidate hyper-parameter map, handed to the model unchanged.
  virtual FittedModel fit_and_validate_model(const frame::Frame& table, Duration min_train_period,
                                             double sensitivity = 0.2, const Record& params = {}) const = 0;

  // Stores `model` under `modelfile` ("{folder}/model-{id}"): the info record
  // ("time" first, then the backend's own entries, then `extra` in its
  // order), and whatever side files the backend keeps, each named with
  // `modelfile` as prefix. Files are replaced atomically.
  virtual void save_model(const std::string& modelfile, const Model& model, const Record& extra) const = 0;

  // The model stored under `modelfile`; null when no regular file exists at
  // that path. A present but unusable model throws.
  virtual std::unique_ptr<Model> load_model(const std::string& modelfile) const = 0;

  // True when `y` at `ds` is an anomaly for `model`, which must come from
  // this backend.
  virtual bool predict(const Model& model, Timestamp ds, double y) const = 0;

  // Whether `forecast` is offered; the engine asks before it loads a model.
  virtual bool supports_forecast() const { return false; }
  // `period` future values of `model`. Backends without forecasting throw
  // std::logic_error.
  virtual ForecastTable forecast(const Model& model, std::int64_t period) const;
};

// The backend whose name is exactly `name` (case and blanks count). Any
// other text throws std::runtime_error quoting it.
std::unique_ptr<Backend> make_backend(const std::string& name);

}  // namespace virn
