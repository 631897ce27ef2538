#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prophet/settings.hpp"

namespace prophet {

namespace detail {
struct ModelAccess;
}

// Times are int64 nanoseconds of zone-less wall-clock time since 1970-01-01
// 00:00:00 (the same origin the seasonal features use).
using TimeNs = std::int64_t;
inline constexpr TimeNs k_ns_per_second = 1'000'000'000;
inline constexpr TimeNs k_ns_per_day = 86'400 * k_ns_per_second;

struct Seasonality {
  std::string name;
  double period_days = 0.0;
  int fourier_order = 0;
  double prior_scale = 10.0;
  std::string mode = "additive";

  friend bool operator==(const Seasonality&, const Seasonality&) = default;
};

// One seasonal component of a forecast, in the units of y.
struct Component {
  std::string name;
  std::vector<double> values;
};

// A prediction table: one row per asked time, in time order. Under a MAP fit
// the components carry no interval of their own.
struct Forecast {
  std::vector<TimeNs> ds;
  std::vector<double> trend;
  std::vector<double> yhat_lower;
  std::vector<double> yhat_upper;
  std::vector<double> trend_lower;
  std::vector<double> trend_upper;
  std::vector<double> additive_terms;
  std::vector<Component> components;  // by name, alphabetical
  std::vector<double> yhat;
};

// The fitted parameters in the model's scaled units (y / y_scale, time as a
// share of the history's span).
struct Params {
  double k = 0.0;
  double m = 0.0;
  std::vector<double> delta;
  double sigma_obs = 0.0;
  std::vector<double> beta;
};

// The training rows after preparation: sorted by ds, rows without a y left out.
struct History {
  std::vector<TimeNs> ds;
  std::vector<double> y;
  std::vector<double> floor;  // empty when the input had none
  std::vector<double> cap;    // empty when the input had none
};

class Model {
 public:
  explicit Model(Settings settings = {});
  ~Model();
  Model(const Model&);
  Model& operator=(const Model&);
  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;

  const Settings& settings() const;

  // Fits the model once. NaN y rows are left out of the fit but their dates
  // count for where the future starts. floor and cap are optional (empty) and
  // must match ds in length; linear growth stores them but does not use them.
  // Throws std::invalid_argument for bad input and std::logic_error when the
  // model was already fitted.
  void fit(std::span<const TimeNs> ds, std::span<const double> y,
           std::span<const double> floor = {}, std::span<const double> cap = {});

  bool fitted() const;

  // Predicts the given times (in any order; the result is in time order),
  // intervals included unless uncertainty_samples is 0. The intervals are
  // simulated from a fixed seed: the same model and the same times always give
  // the same bounds.
  Forecast predict(std::span<const TimeNs> ds) const;

  // yhat_lower and yhat_upper of predict() for this one time, to the bit,
  // at a fraction of its cost: the simulation's draws do not depend on the
  // time and are kept with the model after the first call. Throws
  // std::logic_error when uncertainty_samples is 0.
  std::pair<double, double> predict_interval(TimeNs ds) const;

  // `periods` times `freq` apart after the last date of the history (NaN-y
  // rows included), optionally preceded by the history's distinct dates.
  std::vector<TimeNs> make_future(int periods, TimeNs freq, bool include_history = false) const;

  // The fitted seasonalities in feature order.
  const std::vector<Seasonality>& seasonalities() const;
  // Changepoint times of the trend, in the scaled time of the history.
  const std::vector<double>& changepoints_t() const;
  // Changepoint dates of the trend.
  const std::vector<TimeNs>& changepoints() const;
  // n_changepoints after the fit (shrunk for short histories).
  int n_changepoints() const;
  const Params& params() const;
  const History& history() const;
  // Distinct input dates, NaN-y rows included.
  const std::vector<TimeNs>& history_dates() const;
  // The last of history_dates(), known without reading the history.
  TimeNs last_date() const;
  TimeNs start() const;
  TimeNs t_scale() const;
  double y_scale() const;

  // JSON form of a fitted model; from_json rebuilds a model that predicts
  // exactly as this one. A rebuilt model cannot be fitted again.
  std::string to_json() const;
  static Model from_json(std::string_view text);

  // The same model in two parts, for callers that judge with a model far
  // more often than they look at its training rows: the JSON form without
  // the history (a few kilobytes whatever the history's length: everything
  // predict and make_future need), and the history in a compact checksummed
  // binary form (about 10 bytes per row on a regular grid).
  std::string parameters_json() const;
  std::string history_bytes() const;
  // Rebuilds a model from either JSON form. A text without the history
  // takes it from `history`, called on the first use of history(),
  // history_dates() or anything built on them (to_json, cross-validation),
  // not before; rows that do not match the parameters throw
  // std::invalid_argument there. The full form ignores `history`.
  static Model from_json(std::string_view text, std::function<std::string()> history);

  // Bytes of memory the model holds now (a history not yet read counts
  // nothing).
  std::size_t memory_bytes() const;

  struct State;

 private:
  friend struct detail::ModelAccess;
  std::unique_ptr<State> state_;
};

}  // namespace prophet
