#pragma once

#include <stdexcept>

namespace virn {

// The engine's expected conditions (no model yet, too little history,
// settings missing). Callers log it at debug level, apart from every other
// failure, so it is thrown only with one of the texts below.
class TavrixException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char k_model_not_fitted[] = "Model is not fitted yet.";
inline constexpr char k_min_train_period_unset[] = "Minimum period for training must be specified.";
inline constexpr char k_freq_unset[] = "Series frequency must be specified.";
inline constexpr char k_min_period_not_achieved[] = "Minimum period is not achieved.";
inline constexpr char k_forecast_unsupported[] = "Model does not support forecasting.";

}  // namespace virn
