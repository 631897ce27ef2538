/*
 * Turns a model's settings and timestamps into the pieces the fit needs: the set of seasonalities,
 * their sine and cosine columns, and the rows where the trend may bend. The chosen seasonalities
 * fix both the width and the column order of the feature matrix, so the column count and the fill
 * must change together. Random draws and an interpolated quantile complete the helpers.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "internal.hpp"

namespace prophet::detail {

int seasonality_columns(const std::vector<Seasonality>& seasonalities) {
  int k = 0;
  for (const auto& s : seasonalities) k += 2 * s.fourier_order;
  // An empty list still occupies one column, which fill_features sets to zero; the fit gives it a
  // prior precision of 1, so its coefficient stays determined.
  return k == 0 ? 1 : k;
}

void fill_features(const std::vector<Seasonality>& seasonalities, std::span<const TimeNs> ds,
                   Eigen::Ref<Eigen::MatrixXd> out) {
  if (seasonalities.empty()) {
    out.setZero();
    return;
  }
  const double two_pi = 2.0 * std::numbers::pi;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    const auto row = static_cast<Eigen::Index>(i);
    // Days since the Unix epoch of the wall-clock time: the phase of every
    // seasonal wave is anchored there, not at the start of the history.
    const double whole_days = static_cast<double>(ds[i] / k_ns_per_day);
    // Division and remainder both truncate toward zero, so times before the epoch give two
    // non-positive parts that still add up; the floor below lifts the phase into one cycle, e.g.
    // -1/7 becomes 6/7.
    const double part_day =
        static_cast<double>(ds[i] % k_ns_per_day) / static_cast<double>(k_ns_per_day);
    Eigen::Index col = 0;
    for (const auto& s : seasonalities) {
      // Reduce the phase before the trigonometry so that harmonics of long
      // histories keep their accuracy.
      double cycles = std::fmod(whole_days, s.period_days) / s.period_days + part_day / s.period_days;
      cycles -= std::floor(cycles);
      const double angle = two_pi * cycles;
      const double s1 = std::sin(angle);
      const double c1 = std::cos(angle);
      double sn = s1;
      double cn = c1;
      for (int n = 1; n <= s.fourier_order; ++n) {
        out(row, col++) = sn;
        out(row, col++) = cn;
        // Angle addition steps from harmonic n to n + 1, so each row needs one sine and one cosine
        // per seasonality whatever its order.
        const double next_s = sn * c1 + cn * s1;
        const double next_c = cn * c1 - sn * s1;
        sn = next_s;
        cn = next_c;
      }
    }
  }
}

namespace {

int choose_order(const SeasonalityChoice& choice, bool auto_on, int default_order) {
  switch (choice.kind) {
    case SeasonalityChoice::Kind::off:
      return 0;
    case SeasonalityChoice::Kind::on:
      return choice.order > 0 ? choice.order : default_order;
    case SeasonalityChoice::Kind::automatic:
      break;
  }
  return auto_on ? default_order : 0;
}

}  // namespace

// Needs a non-empty, ascending ds. Ten days of hourly data get only the daily wave under automatic
// choice, since 10 days is below the weekly limit of 14.
std::vector<Seasonality> choose_seasonalities(const Settings& settings, std::span<const TimeNs> ds) {
  const TimeNs span = ds.back() - ds.front();
  // Smallest spacing of distinct times: repeated times say nothing about the
  // sampling rate.
  TimeNs gap = 0;
  for (std::size_t i = 1; i < ds.size(); ++i) {
    const TimeNs d = ds[i] - ds[i - 1];
    if (d > 0 && (gap == 0 || d < gap)) gap = d;
  }
  const bool has_gap = gap > 0;
  const int yearly = choose_order(settings.yearly_seasonality, span >= 730 * k_ns_per_day, 10);
  const int weekly = choose_order(settings.weekly_seasonality,
                                  span >= 14 * k_ns_per_day && has_gap && gap < 7 * k_ns_per_day, 3);
  const int daily =
      choose_order(settings.daily_seasonality, span >= 2 * k_ns_per_day && has_gap && gap < k_ns_per_day, 4);

  std::vector<Seasonality> out;
  const auto add = [&](const char* name, double period, int order) {
    if (order > 0) {
      out.push_back({name, period, order, settings.seasonality_prior_scale, settings.seasonality_mode});
    }
  };
  add("yearly", 365.25, yearly);
  add("weekly", 7.0, weekly);
  add("daily", 1.0, daily);
  return out;
}

// Lowers n_changepoints in place when the first share has too few rows: n = 30, range 0.8 and 25
// requested give h = 24, hence 23 changepoints at rows 1 to 23. Row 0 is never picked.
std::vector<std::size_t> changepoint_rows(std::size_t n, int& n_changepoints, double range) {
  const auto h = static_cast<long long>(std::floor(static_cast<double>(n) * range));
  if (n_changepoints + 1 > h) n_changepoints = static_cast<int>(std::max(h - 1, 0LL));
  std::vector<std::size_t> rows;
  if (n_changepoints <= 0) return rows;
  // Evenly spaced over the first share of the rows, rounded half to even.
  const double step = static_cast<double>(h - 1) / n_changepoints;
  for (int i = 1; i <= n_changepoints; ++i) {
    const double v = i == n_changepoints ? static_cast<double>(h - 1) : i * step;
    rows.push_back(static_cast<std::size_t>(std::nearbyint(v)));
  }
  return rows;
}

double Random::normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  double u = 0.0;
  double v = 0.0;
  double s = 0.0;
  do {
    u = 2.0 * uniform() - 1.0;
    v = 2.0 * uniform() - 1.0;
    // Polar method: a point must fall inside the unit circle, and s = 0 would break the logarithm
    // and the division. Each accepted point yields two normals; the second waits in spare_.
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  spare_ = v * f;
  has_spare_ = true;
  return u * f;
}

double Random::laplace(double scale) {
  // Inverts the distribution function; u = -0.5 is redrawn because it would take the logarithm of
  // 0. For u = 0.25 the result is about 0.693 * scale.
  double u = uniform() - 0.5;
  while (u == -0.5) u = uniform() - 0.5;
  return u < 0 ? scale * std::log(1.0 + 2.0 * u) : -scale * std::log(1.0 - 2.0 * u);
}

// Reorders values, which must not be empty, and expects q in [0, 1]. For {4, 1, 3, 2} and q = 0.5,
// pos is 1.5 and the result 2.5.
double quantile(std::vector<double>& values, double q) {
  const double pos = q * static_cast<double>(values.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const double frac = pos - static_cast<double>(lo);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lo), values.end());
  const double x_lo = values[lo];
  if (frac == 0.0 || lo + 1 >= values.size()) return x_lo;
  // After nth_element nothing behind lo is smaller than x_lo, so the minimum there is the next
  // value in sorted order, without a full sort.
  const double x_hi = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(lo) + 1, values.end());
  return x_lo + frac * (x_hi - x_lo);
}

}  // namespace prophet::detail
