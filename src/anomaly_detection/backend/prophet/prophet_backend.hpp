#pragma once

#include <memory>
#include <utility>

#include "anomaly_detection/backend/backend.hpp"

namespace prophet {
class Model;
}

namespace virn {

// A fitted Prophet model (libs/prophet). Shared, so that one model in the
// process's cache serves every load of its file.
class ProphetModel final : public Model {
 public:
  explicit ProphetModel(std::shared_ptr<const prophet::Model> model) : model_(std::move(model)) {}

  // Anomalous when `y` lies strictly outside [yhat_lower, yhat_upper] at `ds`.
  bool predict(Timestamp ds, double y) const override;
  // The info file: "time", "model" (the model's parameters as JSON), then
  // `extra`; the training history goes to the side file
  // "{modelfile}.history", written first.
  void save(const std::string& modelfile, const Record& extra) const override;
  // `period` rows one day apart after the last training time, same time of
  // day: "yhat", "yhat_lower", "yhat_upper", then "trend" and the seasonal
  // components.
  ForecastTable forecast(std::int64_t period) const override;

 private:
  std::shared_ptr<const prophet::Model> model_;
};

// The Prophet model of `y` over `ds`. The fit is validated by
// cross-validation and reports its RMSE; models can forecast.
class ProphetBackend final : public Backend {
 public:
  std::string_view name() const override { return "prophet"; }

  // Settings: the entries of `params` by Prophet's names, plus the interval
  // width 1 - sensitivity (an "interval_width" in `params` clashes and
  // throws). The fit and its cross-validation run with descriptors 1 and 2
  // on the null device. The horizon of the cross-validation is a tenth of
  // `min_train_period`; the RMSE is that of the shortest-horizon window.
  FittedModel fit_and_validate_model(const frame::Frame& table, Duration min_train_period,
                                     double sensitivity = 0.2, const Record& params = {}) const override;
  // An info file without a Prophet model (as the forest writes) or with
  // damaged JSON throws, naming the file. The history file is read only
  // when something needs the training rows.
  std::unique_ptr<Model> load_model(const std::string& modelfile) const override;

  bool supports_forecast() const override { return true; }
};

}  // namespace virn
