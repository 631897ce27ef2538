#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace prophet {

// One hyper-parameter value as it arrives from a caller's map.
using ParamValue = std::variant<bool, std::int64_t, double, std::string>;
using ParamMap = std::map<std::string, ParamValue>;

// How a built-in seasonality is chosen: decided from the history ("auto"),
// forced off, or on with a given Fourier order.
struct SeasonalityChoice {
  enum class Kind { automatic, off, on };
  Kind kind = Kind::automatic;
  int order = 0;  // only for Kind::on; 0 means the default order

  friend bool operator==(const SeasonalityChoice&, const SeasonalityChoice&) = default;
};

// The model's settings with the defaults a Prophet user knows. Only linear
// growth and additive seasonality are implemented.
// How the MAP estimate is sought. `lbfgs` searches as the reference package
// does and so stops where it stops; `exact` solves for the maximum itself
// (the same point wherever the data determine it, a sparser set of trend
// changes where they do not).
enum class Optimizer { lbfgs, exact };

struct Settings {
  std::string growth = "linear";
  int n_changepoints = 25;
  double changepoint_range = 0.8;
  double changepoint_prior_scale = 0.05;
  double seasonality_prior_scale = 10.0;
  double holidays_prior_scale = 10.0;
  SeasonalityChoice yearly_seasonality;
  SeasonalityChoice weekly_seasonality;
  SeasonalityChoice daily_seasonality;
  std::string seasonality_mode = "additive";
  double interval_width = 0.8;
  int uncertainty_samples = 1000;
  int mcmc_samples = 0;
  // Not one of the reference's settings; callers choose it in code.
  Optimizer optimizer = Optimizer::lbfgs;

  // Settings from a map of setting names to values; every name left out keeps
  // its default. `interval_width`, when given, is the width the caller decides
  // itself: the map must then not set it too. Throws std::invalid_argument
  // naming the setting for an unknown name, a value of the wrong kind, a value
  // out of range or a clash with `interval_width`.
  static Settings from_params(const ParamMap& params,
                              std::optional<double> interval_width = std::nullopt);

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace prophet
