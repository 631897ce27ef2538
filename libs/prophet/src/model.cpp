/*
 * Trains a model once, then turns its parameters into forecasts with uncertainty bounds. Fitting
 * drops NaN rows, sorts the rest and hands sums over them to the solver, which fills the State
 * that the forecasting calls read and that they require to be fitted. Table and single-time
 * forecasts share one routine for trend and seasonal parts, then simulate trend changes and noise
 * from one fixed seed. The table path draws afresh on a call, while the single-time path caches
 * its draws. Both must consume random numbers in the same order, or their bounds for a one-row
 * table would differ.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "internal.hpp"

namespace prophet {
namespace {

// The bounds are simulated; a fixed seed makes a verdict repeatable.
constexpr std::uint64_t k_interval_seed = 0x5eed'1e55'f0ca'57ULL;
// Bounds the feature matrix in point_forecast: 10000 times are handled as 4096, 4096 and 1808
// rows.
constexpr std::size_t k_predict_block = 4096;

void require_fitted(const Model::State& state) {
  if (!state.fitted) throw std::logic_error("prophet model: not fitted yet");
}

}  // namespace

Model::Model(Settings settings) : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  // Copied here so that n_changepoints() already answers before a fit; fit() sets it again from
  // the settings.
  state_->n_changepoints = state_->settings.n_changepoints;
}
// The destructor and the moves are defaulted here, where State is a complete type, because
// unique_ptr needs that to delete it.
Model::~Model() = default;
// Parameters and rows are copied deeply, but the deferred history and the draw cache are shared
// pointers, so a copy reuses what the other has already loaded or drawn.
Model::Model(const Model& other) : state_(std::make_unique<State>(*other.state_)) {}
Model& Model::operator=(const Model& other) {
  // The new State is complete before the old one is released, so a copy that throws leaves this
  // model as it was.
  if (this != &other) state_ = std::make_unique<State>(*other.state_);
  return *this;
}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;

const Settings& Model::settings() const { return state_->settings; }
bool Model::fitted() const { return state_->fitted; }
const std::vector<Seasonality>& Model::seasonalities() const { return state_->seasonalities; }
const std::vector<double>& Model::changepoints_t() const { return state_->changepoints_t; }
const std::vector<TimeNs>& Model::changepoints() const { return state_->changepoints; }
int Model::n_changepoints() const { return state_->n_changepoints; }
const Params& Model::params() const { return state_->params; }
// On a model with a deferred history this can read and decode the source, so it may be slow or
// throw despite being const. The choice is made per call, and State::history is left unused in
// that case.
const History& Model::history() const {
  return state_->deferred ? state_->deferred->history() : state_->history;
}
const std::vector<TimeNs>& Model::history_dates() const {
  return state_->deferred ? state_->deferred->dates() : state_->history_dates;
}

std::size_t Model::memory_bytes() const {
  const State& st = *state_;
  // Capacity rather than size, since reserved but unused elements occupy memory too.
  const auto bytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  std::size_t n = sizeof(Model) + sizeof(State) + bytes(st.seasonalities) + bytes(st.changepoints) +
                  bytes(st.changepoints_t) + bytes(st.params.delta) + bytes(st.params.beta) +
                  bytes(st.history.ds) + bytes(st.history.y) + bytes(st.history.floor) + bytes(st.history.cap) +
                  bytes(st.history_dates);
  for (const Seasonality& s : st.seasonalities) n += s.name.capacity() + s.mode.capacity();
  // Asks for the size without triggering a load. Shared parts are counted in full for each copy,
  // so adding up the figures of several copies overstates the real use.
  if (st.deferred) n += st.deferred->memory_bytes();
  if (st.draws) n += st.draws->memory_bytes();
  return n;
}
TimeNs Model::last_date() const { return state_->last_date; }
TimeNs Model::start() const { return state_->start; }
TimeNs Model::t_scale() const { return state_->t_scale; }
double Model::y_scale() const { return state_->y_scale; }

void Model::fit(std::span<const TimeNs> ds, std::span<const double> y, std::span<const double> floor,
                std::span<const double> cap) {
  State& st = *state_;
  if (st.fitted) throw std::logic_error("prophet model: already fitted; make a new model to fit again");
  if (y.size() != ds.size()) throw std::invalid_argument("prophet fit: ds and y differ in length");
  if (!floor.empty() && floor.size() != ds.size()) {
    throw std::invalid_argument("prophet fit: floor and ds differ in length");
  }
  if (!cap.empty() && cap.size() != ds.size()) {
    throw std::invalid_argument("prophet fit: cap and ds differ in length");
  }
  // NaN marks a missing value and is dropped below; an infinity would spoil the sums that the fit
  // is built on, so it is refused.
  for (const double v : y) {
    if (std::isinf(v)) throw std::invalid_argument("prophet fit: y holds an infinite value");
  }

  // Sorting indices instead of values keeps y, floor and cap attached to their time when the rows
  // are reordered.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    if (!std::isnan(y[i])) order.push_back(i);
  }
  if (order.size() < 2) throw std::invalid_argument("prophet fit: fewer than 2 rows with a value");
  // Stable, so rows with the same time stay in input order and the result does not depend on the
  // sort's implementation.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ds[a] < ds[b]; });

  detail::Rows rows;
  History history;
  for (const std::size_t i : order) {
    rows.ds.push_back(ds[i]);
    rows.y.push_back(y[i]);
    if (!floor.empty()) history.floor.push_back(floor[i]);
    if (!cap.empty()) history.cap.push_back(cap[i]);
  }
  for (const TimeNs t : rows.ds) {
    // The integer difference is taken before the conversion to double, because a full nanosecond
    // timestamp has more digits than a double can hold.
    rows.days.push_back(static_cast<double>(t - rows.ds.front()) / static_cast<double>(k_ns_per_day));
  }

  // Built from the raw input, so a time whose y is NaN still counts as a history date. Times {3,
  // 1, 3, 5} with y {2, 4, 6, NaN} give training rows at 1, 3, 3 but dates 1, 3, 5, and last_date
  // is 5.
  st.history_dates.assign(ds.begin(), ds.end());
  std::sort(st.history_dates.begin(), st.history_dates.end());
  st.history_dates.erase(std::unique(st.history_dates.begin(), st.history_dates.end()), st.history_dates.end());
  st.last_date = st.history_dates.back();
  // A fresh cache instead of clearing the old one, because copies made earlier may still hold the
  // old one.
  st.draws = std::make_shared<detail::DrawCache>();

  if (!st.seasonalities_fixed) st.seasonalities = detail::choose_seasonalities(st.settings, rows.ds);
  st.n_changepoints = st.settings.n_changepoints;
  std::vector<std::size_t> marks;
  // The marks have to cover the row counts at which fit_rows asks for sums, since RowSums throws
  // for a count it did not keep. The seasonalities must be settled before this, as they fix the
  // feature columns summed.
  detail::needed_marks(st, rows.ds.size(), marks, rows);
  const detail::RowSums sums(rows, st.seasonalities, marks, {rows.ds.size()});
  detail::fit_rows(st, rows, rows.ds.size(), sums);

  // The vectors are moved out only now because the fit above still reads them.
  history.ds = std::move(rows.ds);
  history.y = std::move(rows.y);
  st.history = std::move(history);
}

std::vector<TimeNs> Model::make_future(int periods, TimeNs freq, bool include_history) const {
  require_fitted(*state_);
  if (periods < 0) throw std::invalid_argument("prophet make_future: periods must not be negative");
  if (freq <= 0) throw std::invalid_argument("prophet make_future: freq must be a positive duration");
  std::vector<TimeNs> out;
  if (include_history) out = history_dates();
  // Taken from the State rather than from history_dates(), so a call without history does not load
  // a deferred one. With 3 periods of one day the new times are last + 1, + 2 and + 3 days.
  const TimeNs last = state_->last_date;
  for (int i = 1; i <= periods; ++i) out.push_back(last + i * freq);
  return out;
}

namespace {

// The point forecast of the sorted times in fc.ds: trend, components,
// additive terms and yhat, with the scaled times and trend kept for the
// interval simulation.
void point_forecast(const Model::State& st, Forecast& fc, std::vector<double>& t, std::vector<double>& trend_scaled) {
  const Params& par = st.params;
  const double ys = st.y_scale;
  const std::size_t n = fc.ds.size();

  for (std::size_t i = 0; i < n; ++i) {
    // Scaled time is 0 at the model's start; the callers treat values above 1 as lying after the
    // history.
    t[i] = static_cast<double>(fc.ds[i] - st.start) / static_cast<double>(st.t_scale);
    double rate = par.k;
    double offset = par.m;
    for (std::size_t j = 0; j < st.changepoints_t.size(); ++j) {
      // A changepoint adds its delta to the slope and takes s_j * delta off the offset, so the
      // line bends without jumping. With k = 1, m = 0 and delta 2 at 0.5, t = 0.75 gives slope 3,
      // offset -1 and trend 1.25, the same as 0.5 + 0.25 * 3.
      if (st.changepoints_t[j] <= t[i]) {
        rate += par.delta[j];
        offset -= st.changepoints_t[j] * par.delta[j];
      }
    }
    trend_scaled[i] = rate * t[i] + offset;
  }

  // Components, a block of rows at a time so that long tables need no
  // full feature matrix.
  std::vector<std::size_t> by_name(st.seasonalities.size());
  std::iota(by_name.begin(), by_name.end(), std::size_t{0});
  std::sort(by_name.begin(), by_name.end(),
            [&](std::size_t a, std::size_t b) { return st.seasonalities[a].name < st.seasonalities[b].name; });
  std::vector<std::vector<double>> season_values(st.seasonalities.size(), std::vector<double>(n));
  const int k = detail::seasonality_columns(st.seasonalities);
  // A view of the coefficients without a copy; beta must hold at least k values.
  const Eigen::Map<const Eigen::VectorXd> beta(par.beta.data(), k);
  Eigen::MatrixXd x(static_cast<Eigen::Index>(std::min(n, k_predict_block)), k);
  for (std::size_t row = 0; row < n; row += k_predict_block) {
    const std::size_t len = std::min(k_predict_block, n - row);
    const auto b = static_cast<Eigen::Index>(len);
    detail::fill_features(st.seasonalities, std::span<const TimeNs>(fc.ds).subspan(row, len), x.topRows(b));
    Eigen::Index col = 0;
    for (std::size_t s = 0; s < st.seasonalities.size(); ++s) {
      // An order of 3 takes 6 columns, and col moves past them, so the widths must agree with what
      // fill_features lays out.
      const auto width = static_cast<Eigen::Index>(2 * st.seasonalities[s].fourier_order);
      const Eigen::VectorXd v = x.block(0, col, b, width) * beta.segment(col, width);
      for (std::size_t i = 0; i < len; ++i) season_values[s][row + i] = v(static_cast<Eigen::Index>(i)) * ys;
      col += width;
    }
  }

  fc.trend.resize(n);
  fc.additive_terms.assign(n, 0.0);
  fc.yhat.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    fc.trend[i] = trend_scaled[i] * ys;
    // Summed before the loop below moves the component vectors away.
    for (const auto& values : season_values) fc.additive_terms[i] += values[i];
    fc.yhat[i] = fc.trend[i] + fc.additive_terms[i];
  }
  for (const std::size_t s : by_name) {
    fc.components.push_back({st.seasonalities[s].name, std::move(season_values[s])});
  }
}

}  // namespace

Forecast Model::predict(std::span<const TimeNs> ds_in) const {
  const State& st = *state_;
  require_fitted(st);
  const Params& par = st.params;
  const double ys = st.y_scale;

  Forecast fc;
  fc.ds.assign(ds_in.begin(), ds_in.end());
  // The forecast comes back in time order, not input order, so callers must pair the results with
  // fc.ds. The search for future rows and their accumulated shifts rely on this order.
  std::stable_sort(fc.ds.begin(), fc.ds.end());
  const std::size_t n = fc.ds.size();
  std::vector<double> t(n);
  std::vector<double> trend_scaled(n);
  point_forecast(st, fc, t, trend_scaled);

  const auto samples = static_cast<std::size_t>(st.settings.uncertainty_samples);
  // The four bound vectors stay empty here, which tells a caller that nothing was simulated.
  if (samples == 0 || n == 0) return fc;

  // Future rows form the tail of the sorted table. Their trend takes new rate
  // changes at the rate and of the size seen in the history; every row gets
  // observation noise.
  const std::size_t first_future =
      static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), 1.0) - t.begin());
  // The simulation advances by one average gap per future row: times 1.1, 1.2 and 1.3 give 0.2 / 2
  // = 0.1. A lone future row has no gap to measure, so the average spacing of the training rows
  // stands in.
  const std::size_t n_future = n - first_future;
  const double step = n_future > 1 ? (t[n - 1] - t[first_future]) / static_cast<double>(n_future - 1)
                                   : 1.0 / static_cast<double>(st.n_train - 1);
  // The expected number of changes in one step: 10 changepoints and a step of 0.02 give 0.2. From
  // 1 upwards each draw changes at each step, since uniform() stays below 1.
  const double change_prob = static_cast<double>(st.changepoints_t.size()) * step;
  double mean_abs_delta = 0.0;
  for (const double d : par.delta) mean_abs_delta += std::abs(d);
  if (!par.delta.empty()) mean_abs_delta /= static_cast<double>(par.delta.size());
  // The small addend keeps the scale positive when there are no deltas or they are all zero.
  const double change_scale = mean_abs_delta + 1e-8;

  // A width of 0.8 gives the quantiles 0.1 and 0.9.
  const double lower_q = (1.0 - st.settings.interval_width) / 2.0;
  const double upper_q = (1.0 + st.settings.interval_width) / 2.0;
  detail::Random rng(k_interval_seed);
  // These three vectors carry each simulated path from one future row to the next, so future rows
  // must be visited in order.
  std::vector<double> prev_change(samples, 0.0);
  std::vector<double> rate_shift(samples, 0.0);
  std::vector<double> level_shift(samples, 0.0);
  std::vector<double> trend_draws(samples);
  std::vector<double> yhat_draws(samples);
  fc.yhat_lower.resize(n);
  fc.yhat_upper.resize(n);
  fc.trend_lower.resize(n);
  fc.trend_upper.resize(n);
  const double noise_scale = par.sigma_obs * ys;
  for (std::size_t i = 0; i < n; ++i) {
    const bool future = i >= first_future;
    if (future) {
      for (std::size_t s = 0; s < samples; ++s) {
        // laplace() is called only when a change happens, so the amount of random numbers used
        // varies. Reordering these calls would alter the later draws and the bounds.
        const double change = rng.uniform() < change_prob ? rng.laplace(change_scale) : 0.0;
        // Trapezoid rule: half of a change acts in its own step and the other half in the next. A
        // change of 0.4 followed by none gives rate shifts of 0.2 and then 0.4.
        rate_shift[s] += (change + prev_change[s]) / 2.0;
        prev_change[s] = change;
        level_shift[s] += step * rate_shift[s];
        trend_draws[s] = (trend_scaled[i] + level_shift[s]) * ys;
      }
    }
    for (std::size_t s = 0; s < samples; ++s) {
      // Rows within the history use the fitted trend as it is, so their interval reflects
      // observation noise alone.
      const double trend = future ? trend_draws[s] : fc.trend[i];
      yhat_draws[s] = trend + fc.additive_terms[i] + rng.normal() * noise_scale;
    }
    // quantile() reorders its argument. That does no harm because yhat_draws and trend_draws are
    // refilled for the next row, while the paths live in the vectors above.
    fc.yhat_lower[i] = detail::quantile(yhat_draws, lower_q);
    fc.yhat_upper[i] = detail::quantile(yhat_draws, upper_q);
    if (future) {
      fc.trend_lower[i] = detail::quantile(trend_draws, lower_q);
      fc.trend_upper[i] = detail::quantile(trend_draws, upper_q);
    } else {
      fc.trend_lower[i] = fc.trend[i];
      fc.trend_upper[i] = fc.trend[i];
    }
  }
  return fc;
}

namespace {

// The j-th smallest (from 0) of the values c + plain[i] and extra[i], both
// lists sorted. Adding c keeps the order of the plain values (rounding is
// monotone), so the first j + 1 values are some extra[0, e) and the plain
// ones up to j + 1 - e: the e whose two parts fit under each other's rest.
double order_statistic(double c, const std::vector<double>& plain, const std::vector<double>& extra,
                       std::size_t j) {
  const std::size_t p = plain.size();
  const std::size_t m = extra.size();
  const double none = -std::numeric_limits<double>::infinity();
  // Here e counts the values taken from extra. It starts where plain can supply the remainder: for
  // j = 4 with 3 plain values, at 2.
  for (std::size_t e = j + 1 > p ? j + 1 - p : 0; e <= std::min(m, j + 1); ++e) {
    const std::size_t q = j + 1 - e;
    // With c = 10, plain {-1, 0, 2}, extra {9.5, 13} and j = 2, e = 0 fails because 12 exceeds
    // 9.5. Then e = 1 passes, as 9.5 <= 12 and 10 <= 13, and the answer is max(9.5, 10) = 10.
    if ((e == 0 || q == p || extra[e - 1] <= c + plain[q]) && (e == m || q == 0 || c + plain[q - 1] <= extra[e])) {
      return std::max(e > 0 ? extra[e - 1] : none, q > 0 ? c + plain[q - 1] : none);
    }
  }
  // Reached when j is not below the combined number of values.
  throw std::logic_error("prophet interval: order statistic out of range");
}

// detail::quantile over the same values.
double quantile_of(double c, const std::vector<double>& plain, const std::vector<double>& extra, double q) {
  const std::size_t size = plain.size() + extra.size();
  // Needs at least one value in the two lists, or size - 1 wraps. For 5 values and q = 0.1 the
  // position is 0.4, so the result lies 0.4 of the way from the smallest to the second.
  const double pos = q * static_cast<double>(size - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const double frac = pos - static_cast<double>(lo);
  const double x_lo = order_statistic(c, plain, extra, lo);
  if (frac == 0.0 || lo + 1 >= size) return x_lo;
  const double x_hi = order_statistic(c, plain, extra, lo + 1);
  return x_lo + frac * (x_hi - x_lo);
}

}  // namespace

std::pair<double, double> Model::predict_interval(TimeNs ds) const {
  const State& st = *state_;
  require_fitted(st);
  const auto samples = static_cast<std::size_t>(st.settings.uncertainty_samples);
  if (samples == 0) throw std::logic_error("prophet model: no uncertainty samples, so no interval");
  Forecast fc;
  fc.ds.assign(1, ds);
  std::vector<double> t(1);
  std::vector<double> trend_scaled(1);
  point_forecast(st, fc, t, trend_scaled);
  // The same boundary as in predict(): exactly 1.0 still belongs to the history.
  const bool future = t[0] > 1.0;
  const Params& par = st.params;
  const double ys = st.y_scale;

  // The draws as predict() makes them for a table of this one row.
  const detail::SingleRowDraws& draws = st.draws->get(future, [&] {
    // Runs at most once per slot unless it throws, so it must depend only on the model and on
    // future, not on ds. The step is the one predict() uses for a lone future row.
    const double step = 1.0 / static_cast<double>(st.n_train - 1);
    const double change_prob = static_cast<double>(st.changepoints_t.size()) * step;
    double mean_abs_delta = 0.0;
    for (const double d : par.delta) mean_abs_delta += std::abs(d);
    if (!par.delta.empty()) mean_abs_delta /= static_cast<double>(par.delta.size());
    const double change_scale = mean_abs_delta + 1e-8;
    detail::Random rng(k_interval_seed);
    std::vector<double> level(samples, 0.0);
    if (future) {
      for (std::size_t s = 0; s < samples; ++s) {
        const double change = rng.uniform() < change_prob ? rng.laplace(change_scale) : 0.0;
        // The zeros stand for the previous change and rate shift, which predict() starts from.
        const double rate_shift = 0.0 + (change + 0.0) / 2.0;
        level[s] = 0.0 + step * rate_shift;
      }
    }
    detail::SingleRowDraws out;
    const double noise_scale = par.sigma_obs * ys;
    for (std::size_t s = 0; s < samples; ++s) {
      const double noise = rng.normal() * noise_scale;
      // Draws without a level shift share one centre for a given time, so their noise can be
      // sorted once and reused. The others keep level and noise apart because the shift is added
      // before scaling.
      if (level[s] == 0.0) {
        out.plain_noise.push_back(noise);
      } else {
        out.changed.emplace_back(level[s], noise);
      }
    }
    std::sort(out.plain_noise.begin(), out.plain_noise.end());
    return out;
  });

  const double additive = fc.additive_terms[0];
  // The terms are added in the same order as in predict(), with noise last, so that rounding
  // matches too.
  const double c = (future ? (trend_scaled[0] + 0.0) * ys : fc.trend[0]) + additive;
  std::vector<double> extra;
  extra.reserve(draws.changed.size());
  for (const auto& [level, noise] : draws.changed) extra.push_back((trend_scaled[0] + level) * ys + additive + noise);
  // order_statistic needs both lists sorted; plain_noise was sorted when it was drawn.
  std::sort(extra.begin(), extra.end());
  const double width = st.settings.interval_width;
  return {quantile_of(c, draws.plain_noise, extra, (1.0 - width) / 2.0),
          quantile_of(c, draws.plain_noise, extra, (1.0 + width) / 2.0)};
}

}  // namespace prophet
