#include "anomaly_detection/backend/context/context_filter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <cctype>
#include <charconv>
#include <system_error>
#include <stdexcept>

#include <fmt/format.h>

#include "util/fnv1a.hpp"

namespace virn::context {
namespace {

// The mean of -log10 p when p is uniform: what a well calibrated model's
// surprise averages over normal rows.
constexpr double k_calibrated_mean = 0.43429448190325176;
constexpr std::int64_t k_day = 86'400'000'000'000LL;
// Finer bins than these add file size and chase noise with two cycles of
// history: 5-minute bins for a day, half hours for a week.
constexpr std::int64_t k_max_day_bins = 288;
constexpr std::int64_t k_max_week_bins = 336;
// A season is kept only when its profile, learnt on every other cycle,
// explains this much of the variation of the cycles it did not see.
constexpr double k_min_explained = 0.2;
// A weekly profile must leave at most this share of what a daily one leaves
// unexplained.
constexpr double k_weekly_gain = 0.8;
// The steepest decay of the tail beyond its 99% point, in |z| per decade of
// probability: a lighter tail than a normal one is not believed from a few
// hundred rows.
constexpr double k_min_tail_gap = 0.5;
// Decades of rarity a score may claim beyond the recent rate of such scores.
constexpr double k_record_margin = 2.0;
// A row is rare for the density of rare values when its calibrated surprise
// reaches this: as far out as one normal row in a hundred.
constexpr double k_rare_surprise = 2.0;
// Surprises above this count as this in the series' recent mean, so one wild
// value does not silence the series for long.
constexpr double k_max_counted_surprise = 10.0;

// Values are judged no farther out than this: no quantity a module measures
// comes near it, and beyond it the sums a fit takes over years of rows (and
// their squares) would overflow, leaving a model whose numbers are not
// numbers. A value clamped here is still far outside any series' band.
constexpr double k_max_magnitude = 1e100;

double bounded(double y) { return std::clamp(y, -k_max_magnitude, k_max_magnitude); }

// A row is rare for the density of rare values when its surprise reaches
// k_rare_surprise and it lies a scale or more from the expected value.
bool is_rare_row(double surprise, double z) { return surprise >= k_rare_surprise && z >= 1; }

// The state file's length is a multiple of this.
constexpr std::size_t k_state_block = 128;

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  double m = *mid;
  if (v.size() % 2 == 0) m = (m + *std::max_element(v.begin(), mid)) / 2;
  return m;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(std::min<double>(static_cast<double>(v.size() - 1),
                                                           std::floor(q * static_cast<double>(v.size()))));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

double mad(const std::vector<double>& v) {
  const double m = median(v);
  std::vector<double> dev(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) dev[i] = std::abs(v[i] - m);
  return median(std::move(dev));
}

// log10 of the share of normal rows whose |z| reaches `z`: the training
// quantiles joined log-linearly, an exponential tail beyond the last.
double tail_log10(const Params& p, double z) {
  const double levels[3] = {-0.30103, -1.0, -2.0};
  const double gap = std::max({p.tail[2] - p.tail[1], k_min_tail_gap, p.tail_gap});
  if (z >= p.tail[2]) return levels[2] - (z - p.tail[2]) / gap;
  double prev_z = 0, prev_l = 0;
  for (int k = 0; k < 3; ++k) {
    if (z <= p.tail[k]) {
      if (p.tail[k] <= prev_z) return prev_l;
      return prev_l + (levels[k] - prev_l) * (z - prev_z) / (p.tail[k] - prev_z);
    }
    prev_z = p.tail[k];
    prev_l = levels[k];
  }
  return levels[2];
}

// The |z| whose share is 10^-surprise.
double z_for(const Params& p, double surprise) {
  const double levels[3] = {-0.30103, -1.0, -2.0};
  const double target = -surprise;
  const double gap = std::max({p.tail[2] - p.tail[1], k_min_tail_gap, p.tail_gap});
  if (target <= levels[2]) return p.tail[2] + (levels[2] - target) * gap;
  double prev_z = 0, prev_l = 0;
  for (int k = 0; k < 3; ++k) {
    if (target >= levels[k]) {
      return prev_z + (p.tail[k] - prev_z) * (prev_l - target) / (prev_l - levels[k]);
    }
    prev_z = p.tail[k];
    prev_l = levels[k];
  }
  return p.tail[2];
}

// -log10 of P(Gamma(k, 1) > x): how rare a sum of k calibrated surprises
// (each exponential in natural units) of `x` is.
double gamma_surprise(int k, double x) {
  if (x <= 0) return 0;
  double lse = -std::numeric_limits<double>::infinity();
  const double lx = std::log(x);
  for (int j = 0; j < k; ++j) {
    const double t = j * lx - std::lgamma(j + 1.0);
    const double hi = std::max(lse, t);
    lse = hi + std::log(std::exp(lse - hi) + std::exp(t - hi));
  }
  return std::max(0.0, (x - lse) / std::log(10.0));
}

// -log10 of P(Binomial(n, p) >= k): how rare `k` rare rows among `n` are
// when each is rare with probability `p`.
double binomial_surprise(int n, int k, double p) {
  if (k <= 0) return 0;
  double total = 0;
  for (int j = k; j <= n; ++j) {
    total += std::exp(std::lgamma(n + 1.0) - std::lgamma(j + 1.0) - std::lgamma(n - j + 1.0) + j * std::log(p) +
                      (n - j) * std::log1p(-p));
  }
  return total > 0 ? std::max(0.0, -std::log10(std::min(total, 1.0))) : 0.0;
}

// The season's profile from the rows whose cycle passes `take` (median of
// each bin of `x`); bins without rows stay NaN.
template <class Take>
std::vector<double> profile_of(const std::vector<std::int64_t>& ds, const std::vector<double>& x, std::int64_t period,
                               std::size_t bins, Take take) {
  std::vector<std::vector<double>> by_bin(bins);
  for (std::size_t i = 0; i < ds.size(); ++i) {
    if (!take(ds[i] >= 0 ? ds[i] / period : (ds[i] - period + 1) / period)) continue;
    const auto b = static_cast<std::size_t>(floor_mod(ds[i], period) * static_cast<std::int64_t>(bins) / period);
    by_bin[std::min(b, bins - 1)].push_back(x[i]);
  }
  std::vector<double> out(bins, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t b = 0; b < bins; ++b) {
    if (!by_bin[b].empty()) out[b] = median(std::move(by_bin[b]));
  }
  return out;
}

std::size_t bin_of(std::int64_t ds, std::int64_t period, std::size_t bins) {
  return std::min(bins - 1, static_cast<std::size_t>(floor_mod(ds, period) * static_cast<std::int64_t>(bins) / period));
}

// A robust spread: the MAD, or where more than half the values are equal
// (a square wave, counts that are mostly 0) the mean absolute deviation from
// the median, which still sees the rest.
double spread(const std::vector<double>& v, double rounding) {
  const double m = mad(v);
  // A MAD within rounding of 0 is 0: whether the rounding left it there
  // must not decide what the rest of the values say.
  if (m > rounding || v.empty()) return m;
  const double centre = median(v);
  double sum = 0;
  for (double x : v) sum += std::abs(x - centre);
  return sum / static_cast<double>(v.size());
}

// How much of `x`'s variation a profile learnt on the other half of the
// cycles explains (1 - squared ratio of robust scales).
double explained(const std::vector<std::int64_t>& ds, const std::vector<double>& x, std::int64_t period,
                 std::size_t bins, double rounding) {
  const auto even = profile_of(ds, x, period, bins, [](std::int64_t c) { return c % 2 == 0; });
  const auto odd = profile_of(ds, x, period, bins, [](std::int64_t c) { return c % 2 != 0; });
  std::vector<double> seen, rest;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    const std::int64_t c = ds[i] >= 0 ? ds[i] / period : (ds[i] - period + 1) / period;
    const double other = (c % 2 == 0 ? odd : even)[bin_of(ds[i], period, bins)];
    if (std::isnan(other)) continue;
    seen.push_back(x[i]);
    rest.push_back(x[i] - other);
  }
  // A row to compare per bin on average: two cycles with every row present
  // give two, and a history of two days that misses a row (a restart, a
  // network hiccup) would otherwise show no season until its next day.
  if (seen.size() < bins) return 0;
  const double before = spread(seen, rounding);
  if (before <= 0) return 0;
  const double ratio = spread(rest, rounding) / before;
  return 1 - ratio * ratio;
}

// y minus its centred moving mean over one period of time: what is left for
// a season to explain. The window is a span of time, not a count of rows: a
// history with rows missing holds fewer than a period's steps in a period,
// and a window of that many rows reached into the next cycle, so the mean
// took more of one part of the cycle than of another and the profile learnt
// the difference.
std::vector<double> detrended(const std::vector<std::int64_t>& ds, const std::vector<double>& y,
                              std::int64_t period) {
  const std::size_t n = y.size();
  std::vector<double> prefix(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + y[i];
  std::vector<double> x(n);
  std::size_t lo = 0, hi = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Near the ends the window keeps its length and stops at the end.
    // (The window only moves forward: times ascend.)
    const std::int64_t from = std::max(ds.front(), std::min(ds[i] - period / 2, ds.back() - period));
    const std::int64_t to = from + period;
    while (lo < n && ds[lo] < from) ++lo;
    while (hi < n && ds[hi] < to) ++hi;
    x[i] = y[i] - (prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo);
  }
  return x;
}

// The offset of `profile` (bins over p.season_ns) at `ds`.
double profile_at(const Params& p, const std::vector<double>& profile, std::int64_t ds) {
  if (p.season_ns <= 0 || profile.empty()) return 0;
  const std::size_t bins = profile.size();
  const double width = static_cast<double>(p.season_ns) / static_cast<double>(bins);
  const double pos = static_cast<double>(floor_mod(ds, p.season_ns)) / width;
  // Bins as wide as a step are taken as they are; wider ones are joined
  // linearly so that a smooth season does not turn into steps.
  if (width <= static_cast<double>(p.step_ns) * 1.5) return profile[std::min(bins - 1, static_cast<std::size_t>(pos))];
  const double centred = pos - 0.5;
  const double base = std::floor(centred);
  const double frac = centred - base;
  const auto i0 = static_cast<std::size_t>(floor_mod(static_cast<std::int64_t>(base), static_cast<std::int64_t>(bins)));
  const std::size_t i1 = (i0 + 1) % bins;
  return profile[i0] * (1 - frac) + profile[i1] * frac;
}

// Where a row at `ds` is looked up in the season (and the hour's spread):
// at the mark of the series' phase nearest it, where the fit put the rows
// that came as early or late. Models fitted before the phase was kept were
// fitted on a grid, each point carrying the last row at or before it, and
// look a row up at the grid point at or after it; looked up where it fell,
// a series whose rows come a few minutes past the grid's marks (as an
// agent's cycle starts where it starts) was judged against the season one
// step before the one the fit gave its rows, and a steep daily wave flagged
// at every turn.
std::int64_t grid_time(const Params& p, std::int64_t ds) {
  if (ds > std::numeric_limits<std::int64_t>::max() - p.step_ns ||
      ds < std::numeric_limits<std::int64_t>::min() + p.step_ns) {
    return ds;
  }
  if (p.phase_ns >= 0) {
    const std::int64_t from_mark = floor_mod(ds - p.phase_ns, p.step_ns);
    return from_mark * 2 < p.step_ns ? ds - from_mark : ds + (p.step_ns - from_mark);
  }
  if (p.grid_offset_ns < 0) return ds;
  return ds + floor_mod(p.grid_offset_ns - ds, p.step_ns);
}

// The circular mean of the rows' times modulo the step: where within a step
// the series' rows come. Rows spread evenly over the step (no phase of their
// own) give some phase, and the rounding to it moves each by at most half a
// step, as floor to a bin did.
std::int64_t phase_of(const std::vector<std::int64_t>& ds, std::int64_t step) {
  constexpr double k_turn = 6.283185307179586;
  double sin_sum = 0, cos_sum = 0;
  for (const std::int64_t t : ds) {
    const double angle = k_turn * static_cast<double>(floor_mod(t, step)) / static_cast<double>(step);
    sin_sum += std::sin(angle);
    cos_sum += std::cos(angle);
  }
  if (sin_sum == 0 && cos_sum == 0) return 0;
  double turns = std::atan2(sin_sum, cos_sum) / k_turn;
  if (turns < 0) turns += 1;
  return static_cast<std::int64_t>(std::llround(turns * static_cast<double>(step))) % step;
}

// The hour of the day's spread factor at `ds` (1 without one).
double spread_at(const Params& p, std::int64_t ds) {
  if (p.hour_spread.empty()) return 1;
  const auto hours = static_cast<std::int64_t>(p.hour_spread.size());
  return p.hour_spread[static_cast<std::size_t>(floor_mod(grid_time(p, ds), k_day) * hours / k_day)];
}

double steps_between(const Params& p, std::int64_t from, std::int64_t to) {
  if (to <= from || p.step_ns <= 0) return 0;
  return static_cast<double>(to - from) / static_cast<double>(p.step_ns);
}

// Whether a row at `ds` falls in another step than the state's last row:
// a value repeated within a step is the same reading seen again, and does
// not make a run of equal values longer.
bool new_step(const Params& p, const State& s, std::int64_t ds) { return grid_time(p, ds) != grid_time(p, s.last_ds); }

// The repeats of the run of equal values after a row: another value ends the
// run, the same value in a new step lengthens it, in the same step leaves it.
int repeats_after(int repeats, bool same_value, bool in_new_step) {
  return !same_value ? 0 : in_new_step ? repeats + 1 : repeats;
}

// How far the outliers of the run going on have dragged the level: each
// moved it by the level weight times three scales (0 without a run).
double run_drag(const Params& p, const State& s) { return p.alpha * s.run_side * k_shift_z * p.scale * s.run_rows; }

// Moves the level past the row and returns the row's one-step residual.
double advance(const Params& p, State& s, std::int64_t ds, double y, double season) {
  const double d = y - season;
  const double predicted = s.level + p.trend * steps_between(p, s.last_ds, ds);
  const double r = d - predicted;
  const double limit = k_shift_z * p.scale;
  const int side = r > 0 ? 1 : -1;
  // A row back within three scales of where the level stood before a run of
  // outliers ends the run: it is no outlier on the other side of the level
  // the run dragged (with a level weight of 1 a lone spike drags the level by
  // exactly three scales, and the row that came back was taken for the start
  // of a run downward, whose drag the level's range test then took back).
  const bool back = s.run_rows > 0 && side != s.run_side && std::abs(d - (predicted - run_drag(p, s))) <= limit;
  if (std::abs(r) > limit && !back) {
    if (side != s.run_side) {
      s.run_side = side;
      s.run_rows = 0;
    }
    s.run_values[static_cast<std::size_t>(s.run_rows)] = d;
    ++s.run_rows;
    s.level = predicted + p.alpha * side * limit;
    if (s.run_rows == k_shift_rows) {
      // The deviation persisted: it is the new level, and the surprise of its
      // first rows no longer counts against the rows that follow.
      std::vector<double> values(s.run_values.begin(), s.run_values.end());
      s.level = median(std::move(values));
      s.run_rows = 0;
      s.run_side = 0;
      s.recent_rows = 0;
    }
  } else {
    s.run_rows = 0;
    s.run_side = 0;
    s.level = predicted + p.alpha * r;
  }
  s.repeats = repeats_after(s.repeats, y == s.last_y, y == s.last_y && new_step(p, s, ds));
  s.last_ds = ds;
  s.last_y = y;
  return r;
}

void start(State& s, std::int64_t ds, double y, double season) {
  s.started = true;
  s.level = y - season;
  s.last_ds = ds;
  s.last_y = y;
  s.repeats = 0;
  s.run_rows = 0;
  s.run_side = 0;
  s.recent_rows = 0;
}

// Per hour of the day, the largest |z| of the hour (and the half hours either
// side, as such times jitter) reached on more than half the days of the
// history, over the median of that across the hours, at least 1: a burst or
// a dip that comes at the same time on most days is part of the series' day,
// wherever no season profile can follow it. Empty unless every hour has rows
// on three days or more: on two, "most days" is both, and two bursts that
// happened to fall near the same hour would make that hour's every value
// normal.
std::vector<double> hour_spread(const std::vector<std::int64_t>& ds, const std::vector<double>& z) {
  constexpr std::int64_t hours = 24;
  constexpr std::int64_t hour = k_day / hours;
  if (ds.size() < 2 || ds.back() - ds.front() < 2 * k_day) return {};
  // day index -> per hour the day's largest |z|
  std::vector<std::vector<double>> by_hour(hours);
  std::int64_t day_now = std::numeric_limits<std::int64_t>::min();
  std::array<double, hours> day_max{};
  std::array<bool, hours> seen{};
  const auto close_day = [&] {
    for (std::size_t b = 0; b < hours; ++b) {
      if (seen[b]) by_hour[b].push_back(day_max[b]);
    }
    day_max.fill(0);
    seen.fill(false);
  };
  for (std::size_t i = 0; i < z.size(); ++i) {
    const std::int64_t t = ds[i + 1];
    const std::int64_t day = t >= 0 ? t / k_day : (t - k_day + 1) / k_day;
    if (day != day_now) {
      if (day_now != std::numeric_limits<std::int64_t>::min()) close_day();
      day_now = day;
    }
    const std::int64_t at = floor_mod(t, k_day);
    for (std::int64_t b = 0; b < hours; ++b) {
      // Distance from the hour's centre, around the clock.
      const std::int64_t centre = b * hour + hour / 2;
      std::int64_t off = std::abs(at - centre);
      off = std::min(off, k_day - off);
      if (off > hour) continue;
      const auto slot = static_cast<std::size_t>(b);
      day_max[slot] = std::max(day_max[slot], z[i]);
      seen[slot] = true;
    }
  }
  close_day();
  std::vector<double> typical(hours, 0);
  for (std::size_t b = 0; b < hours; ++b) {
    std::vector<double>& days = by_hour[b];
    if (days.size() < 3) return {};
    std::sort(days.begin(), days.end(), std::greater<>());
    typical[b] = days[days.size() / 2];
  }
  const double reference = median(typical);
  if (!(reference > 0)) return {};
  std::vector<double> out(hours);
  for (std::size_t b = 0; b < hours; ++b) out[b] = std::max(1.0, typical[b] / reference);
  return out;
}

// -log10 of the share of the history's levels as far out as `level`: from
// the 1% or 99% point to the extreme (one row in the history) linearly, and
// on beyond the extreme with the same decay per decade. A level the history
// never held is rare however slowly it came: a drift the level follows
// closely leaves no residual to judge. The extremes of fewer than 1000 rows
// (under 2 decades beyond the 1% points) say too little to judge by.
double range_surprise(const Params& p, double level) {
  if (p.level_rows < 1000) return 0;
  const double decades = std::log10(p.level_rows) - 2;
  // From the 1% point `inner` to the extreme `outer`, at least a scale apart:
  // a history that never moved does not make every move infinitely rare.
  const auto beyond = [&](double inner, double outer, double distance) {
    return 2 + distance * decades / std::max(outer - inner, p.scale);
  };
  if (level > p.level_high) return beyond(p.level_high, p.level_max, level - p.level_high);
  if (level < p.level_low) return beyond(-p.level_low, -p.level_min, p.level_low - level);
  return 0;
}

// The rows of `h` every column holds: columns of unequal length are read as
// far as all of them go.
std::size_t rows_held(const History& h) {
  std::size_t rows = std::min(h.ds.size(), h.y.size());
  if (!h.ds_valid.empty()) rows = std::min(rows, h.ds_valid.size());
  if (!h.y_valid.empty()) rows = std::min(rows, h.y_valid.size());
  return rows;
}

// Whether row `row` of `h` has both a time and a value.
bool has_time_and_value(const History& h, std::size_t row) {
  return (h.ds_valid.empty() || h.ds_valid[row] != 0) && (h.y_valid.empty() || h.y_valid[row] != 0);
}

// The |z| of `y` from the nearest of the rows recorded at the same time
// (within k_same_time_ns) on each of the k_days_before cycles of `cycle`
// before it that lie, as it does, k_shift_z scales or more out on its side
// of `expected`; the largest of those distances over the cycles, infinity
// unless every cycle has such a row. A job that runs at the same time every
// day or every week (a backup, a burst a scheduler starts) is part of the
// series' day or week before the history holds the three days the hour of
// the day's spread needs (which a weekly job never fills), and sooner than a
// season profile of medians could take a burst of one step in. Two cycles
// of it are asked for, so one earlier spike that happened near the time
// explains nothing.
double same_time_z(const History& h, std::int64_t ds, double y, double expected, double unit, std::int64_t cycle) {
  const std::size_t rows = rows_held(h);
  const double side = y >= expected ? 1.0 : -1.0;
  double farthest = 0;
  for (int back = 1; back <= k_days_before; ++back) {
    if (ds < std::numeric_limits<std::int64_t>::min() + (back + 1) * cycle) {
      return std::numeric_limits<double>::infinity();
    }
    const std::int64_t from = ds - back * cycle - k_same_time_ns, to = ds - back * cycle + k_same_time_ns;
    // Rows are in time order but for the odd late one: the search finds the
    // first row at or after `from` where they are, and some row where they
    // are not, and every row it then reads is checked for its time.
    std::size_t lo = 0, hi = rows;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (h.ds[mid] < from) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    double nearest = std::numeric_limits<double>::infinity();
    for (std::size_t row = lo; row < rows && h.ds[row] <= to; ++row) {
      if (h.ds[row] < from || !has_time_and_value(h, row)) continue;
      const double v = bounded(h.y[row]);
      if (!std::isfinite(v) || (v - expected) * side < k_shift_z * unit) continue;
      nearest = std::min(nearest, std::abs(y - v) / unit);
    }
    farthest = std::max(farthest, nearest);
    if (farthest == std::numeric_limits<double>::infinity()) break;
  }
  return farthest;
}

// The |z| of `y` (in `unit`) from the k_heights_seen-th nearest of the last
// k_replay_rows rows of `h` that lie, as it does, k_shift_z scales or more
// out on its side of `expected` in the units of their own hour of the day
// and within k_height_share of its distance from it; infinity when fewer
// do. A spike of the height the series' spikes come at (a job's transfer, a
// reset to the same count) is the series' own kind whatever the tail fitted
// beyond the 99% point says, where a spike higher than those is still
// judged by its distance from them. Three such rows are asked for, so a few
// earlier anomalies of that height explain nothing; and a burst that comes
// at its hour every day, inside that hour's wider spread, is no height seen
// at another hour.
double seen_height_z(const Params& p, const History& h, double y, double expected, double unit) {
  const std::size_t rows = rows_held(h);
  const double side = y >= expected ? 1.0 : -1.0;
  const double reach = k_height_share * std::abs(y - expected);
  // The nearest k_heights_seen distances, in order.
  std::array<double, k_heights_seen> nearest;
  nearest.fill(std::numeric_limits<double>::infinity());
  for (std::size_t row = rows > k_replay_rows ? rows - k_replay_rows : 0; row < rows; ++row) {
    if (!has_time_and_value(h, row)) continue;
    const double v = bounded(h.y[row]);
    if (!std::isfinite(v) || (v - expected) * side < k_shift_z * p.scale * spread_at(p, h.ds[row])) continue;
    const double d = std::abs(y - v);
    if (!(d <= reach) || d >= nearest.back()) continue;
    std::size_t at = nearest.size() - 1;
    for (; at > 0 && nearest[at - 1] > d; --at) nearest[at] = nearest[at - 1];
    nearest[at] = d;
  }
  return nearest.back() / unit;
}

// How rare `y` is as a value beyond every one of the last k_replay_rows
// rows of `h` (0 when it lies within them, or fewer than 100 are held): a
// new highest of n values is one in n + 1 however they are spread, and
// each spacing of the highest values (their mean excess over the
// k_top_values-th highest) beyond it a factor e rarer, as the tail of the
// highest values goes. A series whose spikes are its usual kind still has
// a highest spike, and a value far past it is none of its kind: the fitted
// tail, made of those spikes, cannot say so.
double beyond_recorded(const History& h, double y) {
  const std::size_t rows = rows_held(h);
  const std::size_t from = rows > k_replay_rows ? rows - k_replay_rows : 0;
  double highest = -std::numeric_limits<double>::infinity();
  double lowest = std::numeric_limits<double>::infinity();
  std::size_t held = 0;
  const auto readable = [&](std::size_t row) { return has_time_and_value(h, row) && std::isfinite(h.y[row]); };
  // From the newest row back: a value within the range meets a row at or
  // above it and one at or below it within a few rows, and is done.
  bool met_above = false, met_below = false;
  for (std::size_t row = rows; row-- > from;) {
    if (!readable(row)) continue;
    const double v = bounded(h.y[row]);
    highest = std::max(highest, v);
    lowest = std::min(lowest, v);
    ++held;
    met_above = met_above || v >= y;
    met_below = met_below || v <= y;
    if (met_above && met_below) return 0;
  }
  if (held < 100) return 0;
  const double side = y > highest ? 1.0 : -1.0;
  std::vector<double> values;
  values.reserve(held);
  for (std::size_t row = from; row < rows; ++row) {
    if (readable(row)) values.push_back(side * bounded(h.y[row]));
  }
  const auto top = values.end() - static_cast<std::ptrdiff_t>(k_top_values);
  std::nth_element(values.begin(), top, values.end());
  double excess = 0;
  for (auto v = top + 1; v != values.end(); ++v) excess += *v - *top;
  const double spacing = excess / static_cast<double>(k_top_values - 1);
  const double past = side > 0 ? y - highest : lowest - y;
  const double decades = std::log10(static_cast<double>(held) + 1);
  if (!(spacing > 0)) return decades + (past > 0 ? k_max_counted_surprise : 0);
  return decades + past / spacing * std::log10(std::exp(1.0));
}

}  // namespace

double flagged_share(double sensitivity) { return std::clamp(sensitivity, 1e-6, 1.0) / 1000.0; }

double season_at(const Params& p, std::int64_t ds) { return profile_at(p, p.profile, grid_time(p, ds)); }

double expected_at(const Params& p, const State& s, std::int64_t ds) {
  return s.level + p.trend * steps_between(p, s.last_ds, ds) + season_at(p, ds);
}

State initial_state(const Params& /*params*/) {
  State s;
  s.mean_surprise = k_calibrated_mean;
  s.mean_sustained = k_calibrated_mean;
  s.rare_share = std::pow(10.0, -k_rare_surprise);
  return s;
}

Params fit(const std::vector<std::int64_t>& times, const std::vector<double>& values, double sensitivity,
           std::int64_t step_ns) {
  std::vector<double> y(values.size());
  std::transform(values.begin(), values.end(), y.begin(), bounded);
  const std::size_t n = y.size();
  if (n != times.size()) throw std::invalid_argument("times and values differ in length");
  if (n < 10) throw std::invalid_argument(fmt::format("the context backend needs 10 rows to fit, not {}", n));
  if (step_ns < 0) throw std::invalid_argument(fmt::format("the step must not be negative, not {} ns", step_ns));
  Params p;
  p.threshold = -std::log10(flagged_share(sensitivity));

  if (step_ns == 0) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < n; ++i) {
      if (times[i] > times[i - 1]) gaps.push_back(static_cast<double>(times[i] - times[i - 1]));
    }
    step_ns = static_cast<std::int64_t>(median(gaps));
  }
  p.step_ns = std::max<std::int64_t>(1, step_ns);
  // Every row is learnt from at the mark of the series' phase nearest it,
  // where its judgement looks it up.
  p.phase_ns = phase_of(times, p.step_ns);
  std::vector<std::int64_t> ds(n);
  std::transform(times.begin(), times.end(), ds.begin(), [&](std::int64_t t) { return grid_time(p, t); });

  // What counts as no difference at all: a billionth of the values' usual
  // size (their median size where they are not 0, so the same series in
  // other units is judged the same), below which arithmetic on them rounds.
  std::vector<double> sizes;
  for (const double v : y) {
    if (v != 0) sizes.push_back(std::abs(v));
  }
  const double rounding = 1e-9 * (sizes.empty() ? 1.0 : median(std::move(sizes)));

  // The shape of the values: a floor at 0, whole counts, their resolution,
  // and how often a value repeats the one before.
  p.nonneg = *std::min_element(y.begin(), y.end()) >= 0;
  p.counts = p.nonneg && std::all_of(y.begin(), y.end(), [](double v) { return v == std::round(v); });
  std::vector<double> sorted = y;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  p.quantum = 0;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const double g = sorted[i] - sorted[i - 1];
    if (p.quantum == 0 || g < p.quantum) p.quantum = g;
  }
  p.runs = 0;
  // Repeats are counted in steps: a row in the same step as the one before
  // (rows that come faster than the series' step) is the same reading seen
  // again, not a reading that failed to move.
  std::size_t repeats = 0, steps_seen = 0;
  int run = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const bool same_value = y[i] == y[i - 1], in_new_step = ds[i] != ds[i - 1];
    steps_seen += in_new_step ? 1 : 0;
    repeats += same_value && in_new_step ? 1 : 0;
    run = repeats_after(run, same_value, in_new_step);
    // Only runs that ended count: one still going at the history's end is
    // the run the next rows continue, and taken as its own measure it would
    // be flagged at the next row for outlasting itself.
    if (i + 1 < n && y[i + 1] != y[i] && run > 0) {
      p.longest_run = std::max(p.longest_run, run);
      ++p.runs;
    }
  }
  // A repeat never seen is taken as one in the steps there were.
  p.repeat_rate = std::max(static_cast<double>(repeats), 1.0) / static_cast<double>(std::max<std::size_t>(steps_seen, 1));

  // Seasons need two whole cycles to be told from noise.
  const std::int64_t span = ds.back() - ds.front();
  double best = k_min_explained;
  // The profiles of every other cycle: the residuals of a cycle are taken
  // against the profile of cycles it is not part of, as new values will be.
  std::vector<double> even_profile, odd_profile;
  for (const std::int64_t period : {k_day, 7 * k_day}) {
    if (span < 2 * period || period < 8 * p.step_ns) continue;
    const std::int64_t max_bins = period == k_day ? k_max_day_bins : k_max_week_bins;
    const auto bins = static_cast<std::size_t>(std::clamp<std::int64_t>(period / p.step_ns, 4, max_bins));
    const std::vector<double> x = detrended(ds, y, period);
    const double share = explained(ds, x, period, bins, rounding);
    const double needed = p.season_ns > 0 ? 1 - (1 - best) * k_weekly_gain : best;
    if (share < needed) continue;
    best = share;
    std::vector<double> profile = profile_of(ds, x, period, bins, [](std::int64_t) { return true; });
    // Bins no row fell in take their nearest filled neighbour's offset.
    for (std::size_t b = 0; b < bins; ++b) {
      for (std::size_t d = 1; std::isnan(profile[b]) && d < bins; ++d) {
        const double after = profile[(b + d) % bins], before = profile[(b + bins - d) % bins];
        if (!std::isnan(after)) {
          profile[b] = after;
        } else if (!std::isnan(before)) {
          profile[b] = before;
        }
      }
    }
    const double centre = median(profile);
    for (double& v : profile) v -= centre;
    p.season_ns = period;
    p.profile = std::move(profile);
    even_profile = profile_of(ds, x, period, bins, [](std::int64_t c) { return c % 2 == 0; });
    odd_profile = profile_of(ds, x, period, bins, [](std::int64_t c) { return c % 2 != 0; });
    for (auto* half : {&even_profile, &odd_profile}) {
      for (double& v : *half) v = std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v - centre;
    }
  }

  // A trend is kept only when the thirds of the history line up on it;
  // otherwise a step in the history would be carried on for ever.
  std::vector<double> d(n), unseen(n);
  for (std::size_t i = 0; i < n; ++i) {
    d[i] = y[i] - season_at(p, ds[i]);
    unseen[i] = season_at(p, ds[i]);
    if (p.season_ns > 0) {
      const std::int64_t c = ds[i] >= 0 ? ds[i] / p.season_ns : (ds[i] - p.season_ns + 1) / p.season_ns;
      const double other = profile_at(p, c % 2 == 0 ? odd_profile : even_profile, ds[i]);
      if (!std::isnan(other)) unseen[i] = other;
    }
  }
  if (n >= 30) {
    const std::size_t third = n / 3;
    const auto part = [&](std::size_t from, std::size_t to) {
      return median(std::vector<double>(d.begin() + static_cast<std::ptrdiff_t>(from),
                                        d.begin() + static_cast<std::ptrdiff_t>(to)));
    };
    const double first = part(0, third), middle = part(third, 2 * third), last = part(2 * third, n);
    const double steps = steps_between(p, ds[third / 2], ds[2 * third + (n - 2 * third) / 2]);
    const double rise = last - first;
    const double noise = 1.4826 * mad(d) / std::sqrt(static_cast<double>(third));
    if (steps > 0 && std::abs(rise) > 4 * noise && std::abs(middle - (first + last) / 2) < 0.25 * std::abs(rise)) {
      p.trend = rise / steps;
    }
  }

  // A series that moves in steps (a CPU share in quanta with a little
  // jitter, values that rest between jumps) is not judged in units finer
  // than half its usual move: residuals that are mostly exactly 0 would make
  // every step rare.
  std::vector<double> moves;
  for (std::size_t i = 1; i < n; ++i) {
    if (y[i] != y[i - 1]) moves.push_back(std::abs(y[i] - y[i - 1]));
  }
  const double resolution = std::max({p.quantum / 2, median(moves) / 2, rounding});
  // The scale of one-step residuals, first roughly from successive
  // differences, then from a replay of the level through the history.
  std::vector<double> diffs;
  for (std::size_t i = 1; i < n; ++i) diffs.push_back(d[i] - d[i - 1]);
  p.scale = std::max(1.4826 * mad(diffs) / std::sqrt(2.0), resolution);
  std::vector<double> levels;
  const auto replay_residuals = [&](std::vector<double>& out) {
    State s = initial_state(p);
    out.clear();
    levels.clear();
    start(s, ds[0], y[0], unseen[0]);
    for (std::size_t i = 1; i < n; ++i) {
      out.push_back(std::abs(advance(p, s, ds[i], y[i], unseen[i])));
      levels.push_back(s.level);
    }
  };
  // The level's weight: a series that wanders needs a level that follows it
  // closely, a noisy one around a steady level a level that averages.
  std::vector<double> residuals;
  double best_error = std::numeric_limits<double>::infinity();
  double best_alpha = k_alphas[0];
  for (const double alpha : k_alphas) {
    p.alpha = alpha;
    replay_residuals(residuals);
    const double error = median(residuals);
    if (error < best_error) {
      best_error = error;
      best_alpha = alpha;
    }
  }
  p.alpha = best_alpha;
  for (int pass = 0; pass < 2; ++pass) {
    replay_residuals(residuals);
    p.scale = std::max(1.4826 * median(residuals), resolution);
  }
  for (double& r : residuals) r /= p.scale;
  p.hour_spread = hour_spread(ds, residuals);
  p.level_range_at = ds.back();
  for (std::size_t i = 0; i < levels.size(); ++i) levels[i] += p.trend * steps_between(p, ds[i + 1], ds.back());
  p.level_min = *std::min_element(levels.begin(), levels.end());
  p.level_max = *std::max_element(levels.begin(), levels.end());
  p.level_low = quantile(levels, 0.01);
  p.level_high = quantile(levels, 0.99);
  p.level_rows = static_cast<double>(levels.size());
  // The tail is that of residuals in the units they are judged in.
  for (std::size_t i = 0; i < residuals.size(); ++i) residuals[i] /= spread_at(p, ds[i + 1]);
  p.tail = {quantile(residuals, 0.5), quantile(residuals, 0.9), quantile(residuals, 0.99)};
  // A residual within rounding of 0 is no surprise, where a series without
  // noise has most of its residuals there.
  p.tail[0] = std::max(p.tail[0], rounding / p.scale);
  for (int k = 1; k < 3; ++k) p.tail[k] = std::max(p.tail[k], p.tail[k - 1]);
  // A series that moves in steps has its 90% and 99% points on the same
  // step or the next, which says nothing about how fast its tail decays
  // (the steepest decay would make a move of two steps decades rarer than
  // the history found it). There the largest residual of the history, as one
  // in its rows, sets the decay beyond the 99% point, counted at most a
  // decade beyond that point: the largest may be a glitch or a few (a
  // counter reset, wild values) that would make every later value normal.
  const double decades = std::log10(static_cast<double>(residuals.size())) - 2;
  const double top = std::min(*std::max_element(residuals.begin(), residuals.end()), 10 * p.tail[2]);
  if (p.tail[2] - p.tail[1] < k_min_tail_gap && decades > 0.3 && top > p.tail[2]) {
    p.tail_gap = (top - p.tail[2]) / decades;
  }
  std::size_t rare = 0;
  for (double r : residuals) rare += is_rare_row(-tail_log10(p, std::abs(r)), std::abs(r)) ? 1 : 0;
  p.rare_share = static_cast<double>(rare) / static_cast<double>(residuals.size());
  return p;
}

const char* cause_text(Cause cause) {
  switch (cause) {
    case Cause::none: return "the series' first row";
    case Cause::value: return "the value outside its band";
    case Cause::sustained: return "a sustained deviation over the last rows";
    case Cause::stuck: return "a value stuck longer than the history held";
    case Cause::level: return "a level beyond the history's range";
    case Cause::density: return "rare values coming denser than usual";
    case Cause::record: return "a value beyond every value of the recent rows";
  }
  return "the value outside its band";
}

Judgement step(const Params& p, State& s, std::int64_t ds, double value, const History* history) {
  const double y = bounded(value);
  Judgement j;
  if (!s.started) {
    start(s, ds, y, season_at(p, ds));
    j.expected = j.lower = j.upper = y;
    return j;
  }
  const double expected = expected_at(p, s, ds);
  const double width = spread_at(p, ds);
  const double z = std::abs(y - expected) / (p.scale * width);
  const double surprise = -tail_log10(p, z);
  // The series' own recent surprises set the bar: a series whose model fits
  // it worse than its history promised is judged by what is usual for it.
  const double calibration = k_calibrated_mean / std::max(s.mean_surprise, k_calibrated_mean);
  const double calibrated = surprise * calibration;

  // The window looks for many moderately surprising rows: one wild value
  // counts in it no more than half the threshold, or it would be flagged
  // again for every row it stays in the window.
  s.recent[static_cast<std::size_t>(s.recent_rows % k_window)] = std::min(calibrated, p.threshold / 2);
  // Counted on past the window only as far as the ring's position needs.
  s.recent_rows = s.recent_rows + 1 >= 2 * k_window ? s.recent_rows + 1 - k_window : s.recent_rows + 1;
  double sustained = 0;
  if (s.recent_rows >= k_window) {
    double sum = 0;
    for (double v : s.recent) sum += v;
    sustained = gamma_surprise(k_window, sum / k_calibrated_mean);
    // Residuals that stay on one side for a while in normal times (a slow
    // wander the level follows late) make such sums common: the series' own
    // mean of this score sets its bar as it does for single values.
    const double raw = sustained;
    sustained *= k_calibrated_mean / std::max(s.mean_sustained, k_calibrated_mean);
    s.mean_sustained += (std::min(raw, k_max_counted_surprise) - s.mean_sustained) / k_long_rows;
  }
  // Rare values coming denser than the series' usual rate of them: each of a
  // few spikes within the hour may be no rarer than spikes the series has
  // had, while their number in so few rows is. The usual rate is the
  // series' own recent one, never taken below what a calibrated model
  // promises. A rare row also lies a scale or more from the expected value:
  // a noiseless series has a tail of zeros, where a rounding error's
  // residual would count as one in a hundred.
  const bool is_rare = is_rare_row(calibrated, z);
  s.rare_rows = ((s.rare_rows << 1) | (is_rare ? 1U : 0U)) & ((1U << k_density_rows) - 1);
  // The history's own share counts too: a state rebuilt over the rows the
  // model was fitted on judges them against a profile that saw them, so its
  // share starts lower than new rows will show.
  const double usual_rate = std::max({s.rare_share, p.rare_share, std::pow(10.0, -k_rare_surprise)});
  // Scored on the rare rows only: the rows after a burst are not flagged
  // for it while it stays in the count.
  const double density =
      is_rare ? binomial_surprise(k_density_rows, std::popcount(s.rare_rows), usual_rate) : 0.0;
  s.rare_share += ((is_rare ? 1.0 : 0.0) - s.rare_share) / k_long_rows;

  // A value stuck where the series used to move: each repeat is as rare as
  // repeats were in the history; scored once, when the run becomes rare and
  // longer than any the history held (repeats come in runs: a series that
  // rests at 0 for hours does so again). Outlasting the longest of the
  // history's runs is itself only as rare as one new run in as many as it
  // held plus one is the longest of them all: a series that rested a dozen
  // times rests longer than ever before now and then, and a rest one step
  // past its longest is no stuck value. Beyond that, each further repeat is
  // as rare as a repeat.
  double stuck = 0;
  if (y == s.last_y && new_step(p, s, ds)) {
    const double per_repeat = -std::log10(std::min(p.repeat_rate, 1.0));
    if (per_repeat > 0) {
      const double rare = std::ceil(p.threshold / per_repeat);
      double past_longest = 0;
      if (p.runs >= 0) {
        const double longest_of_all = std::log10(p.runs + 1.0);
        past_longest = std::ceil(std::max(0.0, p.threshold - longest_of_all) / per_repeat);
      }
      const double needed = std::max(rare, static_cast<double>(p.longest_run) + 1 + past_longest);
      if (s.repeats + 1 == needed) stuck = needed * per_repeat;
    }
  }

  // The level the row is judged against, against the range of the history's.
  // Values beyond three scales drag the level a little at each row; until
  // such a run lasts long enough to be a shift, the level is judged where it
  // stood before the run, so the row after a lone spike is not flagged for
  // the drag the spike gave the level.
  const double drag = run_drag(p, s);
  // With a trend, the level carried along it to when the range was taken
  // (to this row for a model that predates that time): the climb the trend
  // expects is no level beyond the history's.
  const std::int64_t range_at = p.level_range_at == 0 ? ds : p.level_range_at;
  const double beyond = range_surprise(
      p, s.level - drag + p.trend * static_cast<double>(range_at - s.last_ds) / static_cast<double>(p.step_ns));

  // A value as far out as the rows at the same time on the days (or weeks)
  // before is judged alone by its distance from them. Only the value alone: the
  // sustained deviation and the density keep what the value is against the
  // level, so a run of such values that lasts, or comes denser, still counts.
  //
  // A value beyond everything the series' recent rows held is judged by how
  // far past their highest (or lowest) it lies; not one that the same time
  // on the cycles before explains (a weekly job's burst is beyond the rows
  // of the days since). Only for a value already three scales out, so most
  // rows read nothing.
  double alone = calibrated;
  double record = 0;
  if (history != nullptr && !history->ds.empty() && z > k_shift_z) {
    const double from_days_before = std::min(same_time_z(*history, ds, y, expected, p.scale * width, k_day),
                                             same_time_z(*history, ds, y, expected, p.scale * width, 7 * k_day));
    if (from_days_before < z) {
      alone = -tail_log10(p, from_days_before) * calibration;
    } else {
      record = beyond_recorded(*history, y);
    }
  }
  // Only for a value that would be flagged: the rows it reads are the last
  // k_replay_rows, and most rows are nowhere near the threshold.
  if (history != nullptr && !history->ds.empty() && alone >= p.threshold) {
    const double from_heights_seen = seen_height_z(p, *history, y, expected, p.scale * width);
    if (from_heights_seen < z) alone = std::min(alone, -tail_log10(p, from_heights_seen) * calibration);
  }

  // A score counts at most a hundred times rarer than scores that high have
  // been among the series' recent rows: a spike that comes back many times,
  // or a burst that recurs, becomes part of what is normal for the series,
  // while a few earlier anomalies do not hide the next. The record keeps the
  // scores without the density: a burst's density climbs far past the
  // threshold on each of its rare rows, and kept there it would hide the
  // series' next anomaly.
  const double raw = std::max({alone, record, sustained, stuck, beyond});
  j.score = std::max(raw, density);
  j.unrecorded_score = j.score;
  // Ties go to the single value: it is the plainest reason to give, and so
  // it is for a value its band flags that also lies beyond the recent rows.
  j.cause = alone >= j.score || (alone >= p.threshold && record >= j.score) ? Cause::value
            : record >= j.score   ? Cause::record
            : beyond >= j.score   ? Cause::level
            : stuck >= j.score    ? Cause::stuck
            : sustained >= j.score ? Cause::sustained
                                  : Cause::density;
  const int level = static_cast<int>(std::min(j.score, static_cast<double>(k_levels)));
  if (level >= 1 && s.exceeded[static_cast<std::size_t>(level - 1)] > 0) {
    j.score = std::min(j.score, k_record_margin - std::log10(s.exceeded[static_cast<std::size_t>(level - 1)]));
  }
  for (int k = 1; k <= k_levels; ++k) {
    double& share = s.exceeded[static_cast<std::size_t>(k - 1)];
    share += ((raw >= k ? 1.0 : 0.0) - share) / k_long_rows;
  }
  j.anomalous = j.score >= p.threshold;
  // A row flagged on its own is reported already: it does not count toward
  // the density of the rows after it, or a lone spike would be flagged again
  // on the next row that is a little off.
  if (j.anomalous && j.cause != Cause::density) s.rare_rows &= ~1U;
  j.expected = p.nonneg ? std::max(expected, 0.0) : expected;
  const double reach = z_for(p, p.threshold / calibration) * p.scale * width;
  j.lower = expected - reach;
  j.upper = expected + reach;
  if (p.nonneg) j.lower = std::max(j.lower, 0.0);

  s.mean_surprise += (std::min(surprise, k_max_counted_surprise) - s.mean_surprise) / k_long_rows;
  advance(p, s, ds, y, season_at(p, ds));
  return j;
}

namespace {

// The state file's binary form. Written at every judged row, so it is laid
// out as the numbers are, with nothing to format: a header line and the
// model id as text (a look at the file tells what it is), then the fields
// as 64-bit and 32-bit little-endian words, then a checksum of every byte
// before it. Its length is fixed for a model id, so a write over the last
// one leaves no old tail behind.
constexpr std::string_view k_binary_header = "virn-context-state 3\nmodel ";
// last_ds; level and last_y; the runs' values; the recent surprises; the
// means and the rare share; the record.
constexpr std::size_t k_binary_words = 1 + 2 + k_shift_rows + k_window + 3 + k_levels;
constexpr std::size_t k_binary_ints = 6;
constexpr std::size_t k_binary_fields = 8 * k_binary_words + 4 * k_binary_ints;

void put_le(char* at, std::uint64_t v, int bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, static_cast<std::size_t>(bytes));
  } else {
    for (int b = 0; b < bytes; ++b) at[b] = static_cast<char>((v >> (8 * b)) & 0xff);
  }
}

std::uint64_t get_le(const char* at, int bytes) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, at, static_cast<std::size_t>(bytes));
  } else {
    for (int b = 0; b < bytes; ++b) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[b])) << (8 * b);
  }
  return v;
}

// A checksum taken a word at a time, as the byte-wise FNV-1a costs a
// multiplication per byte: from FNV-1a's offset basis, each 64-bit word is
// xor-ed in, the hash multiplied by an odd constant and xor-ed with itself
// shifted down (which carries high bits into low ones, so differences in
// two words' top bits do not cancel); FNV-1a takes the bytes left.
std::uint64_t word_checksum(std::string_view bytes) {
  std::uint64_t hash = k_fnv1a_offset;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    hash ^= get_le(bytes.data() + i, 8);
    hash *= 0x9e3779b97f4a7c15ULL;
    hash ^= hash >> 29;
  }
  return fnv1a(bytes.substr(i), hash);
}

// Writes the binary fields in their one order.
class FieldWriter {
 public:
  explicit FieldWriter(char* at) : at_(at) {}
  void put(double v) { put_word(std::bit_cast<std::uint64_t>(v)); }
  void put_word(std::uint64_t v) {
    put_le(at_, v, 8);
    at_ += 8;
  }
  void put_int(std::uint32_t v) {
    put_le(at_, v, 4);
    at_ += 4;
  }
  const char* where() const { return at_; }

 private:
  char* at_;
};

// Reads them back in the same order.
class FieldReader {
 public:
  explicit FieldReader(const char* at) : at_(at) {}
  // Reals must be numbers; a NaN or infinity is no state.
  bool get(double& v) {
    v = std::bit_cast<double>(get_word());
    return std::isfinite(v);
  }
  std::uint64_t get_word() {
    const std::uint64_t v = get_le(at_, 8);
    at_ += 8;
    return v;
  }
  std::uint32_t get_int() {
    const auto v = static_cast<std::uint32_t>(get_le(at_, 4));
    at_ += 4;
    return v;
  }

 private:
  const char* at_;
};

std::optional<State> decode_state_binary(std::string_view bytes, std::string_view model_id) {
  const std::size_t body = k_binary_header.size() + model_id.size() + 1;
  if (bytes.size() != body + k_binary_fields + 8 || bytes.substr(0, k_binary_header.size()) != k_binary_header ||
      bytes.substr(k_binary_header.size(), model_id.size()) != model_id || bytes[body - 1] != '\n') {
    return std::nullopt;
  }
  const std::size_t sum_at = body + k_binary_fields;
  if (word_checksum(bytes.substr(0, sum_at)) != get_le(bytes.data() + sum_at, 8)) return std::nullopt;
  FieldReader in(bytes.data() + body);
  State s;
  s.last_ds = static_cast<std::int64_t>(in.get_word());
  bool numbers = in.get(s.level) && in.get(s.last_y);
  for (double& v : s.run_values) numbers = numbers && in.get(v);
  for (double& v : s.recent) numbers = numbers && in.get(v);
  numbers = numbers && in.get(s.mean_surprise) && in.get(s.mean_sustained) && in.get(s.rare_share);
  for (double& v : s.exceeded) numbers = numbers && in.get(v) && v >= 0 && v <= 1;
  if (!numbers) return std::nullopt;
  const std::uint32_t started = in.get_int();
  s.repeats = static_cast<std::int32_t>(in.get_int());
  s.run_side = static_cast<std::int32_t>(in.get_int());
  s.run_rows = static_cast<std::int32_t>(in.get_int());
  s.recent_rows = static_cast<std::int32_t>(in.get_int());
  s.rare_rows = in.get_int();
  if (started > 1) return std::nullopt;
  s.started = started == 1;
  return s;
}

}  // namespace

std::string encode_state(const State& s, std::string_view model_id) {
  const std::size_t body = k_binary_header.size() + model_id.size() + 1;
  std::string out(body + k_binary_fields + 8, '\0');
  out.replace(0, k_binary_header.size(), k_binary_header);
  out.replace(k_binary_header.size(), model_id.size(), model_id);
  out[body - 1] = '\n';
  FieldWriter fields(out.data() + body);
  fields.put_word(static_cast<std::uint64_t>(s.last_ds));
  fields.put(s.level);
  fields.put(s.last_y);
  for (double v : s.run_values) fields.put(v);
  for (double v : s.recent) fields.put(v);
  fields.put(s.mean_surprise);
  fields.put(s.mean_sustained);
  fields.put(s.rare_share);
  for (double v : s.exceeded) fields.put(v);
  fields.put_int(s.started ? 1 : 0);
  fields.put_int(static_cast<std::uint32_t>(s.repeats));
  fields.put_int(static_cast<std::uint32_t>(s.run_side));
  fields.put_int(static_cast<std::uint32_t>(s.run_rows));
  fields.put_int(static_cast<std::uint32_t>(s.recent_rows));
  fields.put_int(s.rare_rows);
  const std::size_t sum_at = body + k_binary_fields;
  if (fields.where() != out.data() + sum_at) throw std::logic_error("the state's binary fields miscounted");
  put_le(out.data() + sum_at, word_checksum(std::string_view(out).substr(0, sum_at)), 8);
  return out;
}

std::string encode_state_text(const State& s, std::string_view model_id) {
  // Numbers go straight into the text, reals in hexadecimal so that they
  // read back exactly.
  std::string out;
  out.reserve(k_state_block * 8);
  const auto word = [&out](std::string_view text) { out += text; };
  const auto integer = [&out](std::int64_t v) {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
  };
  const auto real = [&out](double v) {
    out += ' ';
    if (std::signbit(v)) out += '-';
    out += "0x";
    char buffer[32];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, std::abs(v), std::chars_format::hex).ptr);
  };
  word("virn-context-state 2\nmodel ");
  word(model_id);
  word("\nstarted ");
  integer(s.started ? 1 : 0);
  word("\nlast_ds ");
  integer(s.last_ds);
  word("\nlevel");
  real(s.level);
  word("\nlast_y");
  real(s.last_y);
  word("\nrepeats ");
  integer(s.repeats);
  word("\nrun_side ");
  integer(s.run_side);
  word("\nrun_rows ");
  integer(s.run_rows);
  word("\nrun_values");
  for (double v : s.run_values) real(v);
  word("\nrecent");
  for (double v : s.recent) real(v);
  word("\nrecent_rows ");
  integer(s.recent_rows);
  word("\nmean_surprise");
  real(s.mean_surprise);
  word("\nmean_sustained");
  real(s.mean_sustained);
  word("\nrare_rows ");
  integer(s.rare_rows);
  word("\nrare_share");
  real(s.rare_share);
  word("\nexceeded");
  for (double v : s.exceeded) real(v);
  // The state is written over itself, in place: a text cut short lacks the
  // closing line, and one left part old and part new (a power loss inside
  // the write) fails its checksum. Spaces pad it to a whole number of
  // blocks, so the file keeps its length from row to row.
  out += "\n";
  const std::uint64_t checksum = fnv1a(out);
  char hex[17];
  const auto end = std::to_chars(hex, hex + 16, checksum, 16).ptr;
  out += "end ";
  out.append(static_cast<std::size_t>(16 - (end - hex)), '0');
  out.append(hex, end);
  out += "\n";
  const std::size_t padded = (out.size() + k_state_block - 1) / k_state_block * k_state_block;
  out.insert(out.size() - 1, padded - out.size(), ' ');
  return out;
}

namespace {

// Whitespace-separated words of a state text, read in order; a judged row
// reads one, so no stream is built for it.
class Words {
 public:
  explicit Words(std::string_view text) : text_(text) {}

  std::optional<std::string_view> next() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    if (pos_ == text_.size()) return std::nullopt;
    const std::size_t from = pos_;
    while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return text_.substr(from, pos_ - from);
  }
  bool expect(std::string_view word) { return next() == word; }
  bool real(double& out) {
    const std::optional<std::string_view> w = next();
    if (!w || w->size() > 64) return false;
    char buffer[65];
    w->copy(buffer, w->size());
    buffer[w->size()] = '\0';
    char* end = nullptr;
    out = std::strtod(buffer, &end);
    return end == buffer + w->size() && std::isfinite(out);
  }
  template <class Int>
  bool integer(Int& out) {
    const std::optional<std::string_view> w = next();
    if (!w) return false;
    const auto [end, ec] = std::from_chars(w->data(), w->data() + w->size(), out);
    return ec == std::errc() && end == w->data() + w->size();
  }
  // Exactly 16 lower-case hex digits.
  bool hex(std::uint64_t& out) {
    const std::optional<std::string_view> w = next();
    if (!w || w->size() != 16) return false;
    const auto [end, ec] = std::from_chars(w->data(), w->data() + w->size(), out, 16);
    return ec == std::errc() && end == w->data() + w->size();
  }
  bool real(std::string_view name, double& out) { return expect(name) && real(out); }
  template <class Int>
  bool integer(std::string_view name, Int& out) {
    return expect(name) && integer(out);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

namespace {

std::optional<State> decode_state_text(std::string_view text, std::string_view model_id) {
  // The closing line first: it vouches for every byte before it.
  const std::size_t closing = text.rfind("\nend ");
  if (closing == std::string_view::npos) return std::nullopt;
  Words tail(text.substr(closing + 1));
  std::uint64_t checksum = 0;
  if (!tail.expect("end") || !tail.hex(checksum) || tail.next() || fnv1a(text.substr(0, closing + 1)) != checksum) {
    return std::nullopt;
  }
  text = text.substr(0, closing + 1);
  Words in(text);
  int version = 0;
  if (!in.integer("virn-context-state", version) || version != 2) return std::nullopt;
  if (!in.expect("model") || in.next() != model_id) return std::nullopt;
  State s;
  int started = 0;
  if (!in.integer("started", started) || !in.integer("last_ds", s.last_ds) || !in.real("level", s.level) ||
      !in.real("last_y", s.last_y) || !in.integer("repeats", s.repeats) || !in.integer("run_side", s.run_side) ||
      !in.integer("run_rows", s.run_rows)) {
    return std::nullopt;
  }
  s.started = started == 1;
  if (!in.expect("run_values")) return std::nullopt;
  for (double& v : s.run_values) {
    if (!in.real(v)) return std::nullopt;
  }
  if (!in.expect("recent")) return std::nullopt;
  for (double& v : s.recent) {
    if (!in.real(v)) return std::nullopt;
  }
  if (!in.integer("recent_rows", s.recent_rows) || !in.real("mean_surprise", s.mean_surprise) ||
      !in.real("mean_sustained", s.mean_sustained) || !in.integer("rare_rows", s.rare_rows) ||
      !in.real("rare_share", s.rare_share) || !in.expect("exceeded")) {
    return std::nullopt;
  }
  for (double& v : s.exceeded) {
    if (!in.real(v) || !(v >= 0 && v <= 1)) return std::nullopt;
  }
  if (in.next()) return std::nullopt;
  return s;
}

// What either decoder took must also be a state the judgement can walk on
// from.
bool usable(const State& s) {
  return s.run_rows >= 0 && s.run_rows < k_shift_rows && s.rare_rows < (1U << k_density_rows) &&
         s.rare_share >= 0 && s.rare_share <= 1 && s.recent_rows >= 0 && s.repeats >= 0 && s.run_side >= -1 &&
         s.run_side <= 1;
}

}  // namespace

std::optional<State> decode_state(std::string_view bytes, std::string_view model_id) {
  std::optional<State> s = bytes.substr(0, k_binary_header.size()) == k_binary_header
                               ? decode_state_binary(bytes, model_id)
                               : decode_state_text(bytes, model_id);
  if (s && !usable(*s)) s.reset();
  return s;
}

}  // namespace virn::context
