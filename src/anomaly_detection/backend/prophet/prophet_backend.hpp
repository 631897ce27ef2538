#pragma once

#include "anomaly_detection/backend/backend.hpp"

namespace virn {

// The Prophet model of `y` over `ds` (libs/prophet). The whole fitted model
// (settings, parameters, training history) lives as JSON under "model" in
// the info file; there is no side file. The fit is validated by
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
  // One file: "time", "model" (the model's JSON), then `extra`.
  void save_model(const std::string& modelfile, const Model& model, const Record& extra) const override;
  // An info file without a Prophet model (as the forest writes) or with
  // damaged JSON throws, naming the file.
  std::unique_ptr<Model> load_model(const std::string& modelfile) const override;
  // Anomalous when `y` lies strictly outside [yhat_lower, yhat_upper] at `ds`.
  bool predict(const Model& model, Timestamp ds, double y) const override;

  bool supports_forecast() const override { return true; }
  // `period` rows one day apart after the last training time, same time of
  // day: "yhat", "yhat_lower", "yhat_upper", then "trend" and the seasonal
  // components.
  ForecastTable forecast(const Model& model, std::int64_t period) const override;
};

}  // namespace virn
