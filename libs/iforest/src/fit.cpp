// Fitting a pipeline, step by step: the usable rows, what the features learn
// from them, the normalised inputs, the trees, and the threshold.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>

#include "internal.hpp"

namespace iforest {

using detail::average_path;
using detail::hour_of_day;
using detail::hour_of_week;
using detail::k_max_inputs;
using detail::to_input;

namespace {

// Attributes whose range inside a node is at most this are not cut.
constexpr double k_min_range = 1e-7;
constexpr std::size_t k_auto_samples = 256;

// Uniform double in [0, 1) from 53 random bits, the same on every platform.
double uniform01(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }
// Uniform integer in [0, n) without modulo bias.
std::uint64_t uniform_below(std::mt19937_64& rng, std::uint64_t n) {
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
  for (;;) {
    std::uint64_t r = rng();
    if (r < limit) return r % n;
  }
}

// The requested features the history supports. A time feature fitted on
// part of its cycle makes every row at an unseen time look isolated, so it
// is left out; the value then judges in its place (a residual without a
// profile is the value anyway).
std::vector<Feature> supported_features(const std::vector<Feature>& wanted, std::uint64_t span) {
  std::vector<Feature> out;
  bool has_y = std::find(wanted.begin(), wanted.end(), Feature::y) != wanted.end();
  for (Feature f : wanted) {
    if (span >= static_cast<std::uint64_t>(history_needed(f))) {
      out.push_back(f);
    } else if (!has_y) {
      out.push_back(Feature::y);
      has_y = true;
    }
  }
  return out;
}

struct TreeBuilder {
  const float* x;  // row-major, `stride` inputs per row
  std::size_t stride;
  const std::vector<std::uint8_t>& allowed;  // inputs this tree may cut on
  int height;
  std::mt19937_64& rng;
  Pipeline::Tree& tree;
  std::vector<std::uint32_t>& rows;
  std::vector<std::uint8_t> varying;
  std::vector<float> lo;
  std::vector<float> hi;

  void leaf(std::size_t node, int depth, std::size_t count) {
    const float path = static_cast<float>(depth + average_path(count));
    // Stretch the leaf down to the bottom level: every row goes left.
    std::size_t first = node;
    std::size_t last = node;
    for (int d = depth; d < height; ++d) {
      for (std::size_t i = first; i <= last; ++i) {
        tree.input[i] = 0;
        tree.split[i] = std::numeric_limits<float>::infinity();
      }
      first = 2 * first + 1;
      last = 2 * last + 2;
    }
    const std::size_t internal = tree.input.size();
    for (std::size_t i = first; i <= last; ++i) tree.leaf_path[i - internal] = path;
  }

  void build(std::size_t node, int depth, std::size_t begin, std::size_t end) {
    const std::size_t count = end - begin;
    if (depth >= height || count <= 1) return leaf(node, depth, count);
    varying.clear();
    for (std::uint8_t f : allowed) {
      const float* col = x + f;
      float mn = col[rows[begin] * stride];
      float mx = mn;
      for (std::size_t i = begin + 1; i < end; ++i) {
        float v = col[rows[i] * stride];
        mn = std::min(mn, v);
        mx = std::max(mx, v);
      }
      if (static_cast<double>(mx) - static_cast<double>(mn) > k_min_range) {
        varying.push_back(f);
        lo[f] = mn;
        hi[f] = mx;
      }
    }
    if (varying.empty()) return leaf(node, depth, count);
    const std::uint8_t f = varying[uniform_below(rng, varying.size())];
    const double mn = lo[f];
    const double mx = hi[f];
    float split = static_cast<float>(mn + uniform01(rng) * (mx - mn));
    if (split >= hi[f]) split = std::nextafter(hi[f], -std::numeric_limits<float>::infinity());
    tree.input[node] = f;
    tree.split[node] = split;
    const float* col = x + f;
    auto mid = std::partition(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                              rows.begin() + static_cast<std::ptrdiff_t>(end),
                              [&](std::uint32_t r) { return col[r * stride] <= split; });
    const std::size_t m = static_cast<std::size_t>(mid - rows.begin());
    build(2 * node + 1, depth + 1, begin, m);
    build(2 * node + 2, depth + 1, m, end);
  }
};

// Linear interpolation between the order statistics around q * (n - 1).
double quantile(std::vector<double> values, double q) {
  const double pos = q * static_cast<double>(values.size() - 1);
  auto k = static_cast<std::size_t>(std::floor(pos));
  if (k >= values.size() - 1) return *std::max_element(values.begin(), values.end());
  auto kth = values.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(values.begin(), kth, values.end());
  const double lo = *kth;
  const double hi = *std::min_element(kth + 1, values.end());
  return lo + (pos - static_cast<double>(k)) * (hi - lo);
}

void check_fit_arguments(const Table& table, const Params& params) {
  const std::size_t n_all = table.ds.size();
  if (table.y.size() != n_all) throw Error("iforest: columns ds and y differ in length");
  if (n_all > std::numeric_limits<std::uint32_t>::max()) throw Error("iforest: too many training rows");
  for (const auto& [name, column] : table.extra) {
    if (column.size() != n_all) throw Error("iforest: column " + name + " differs in length from ds");
  }
  if (params.n_estimators < 1) throw Error("iforest: n_estimators must be at least 1");
  if (params.contamination && !(*params.contamination >= 0.0 && *params.contamination <= 1.0)) {
    std::ostringstream out;
    out << "iforest: contamination " << *params.contamination << " is outside [0, 1]";
    throw Error(out.str());
  }
  if (params.features.empty() && table.extra.empty()) throw Error("iforest: no input feature selected");
}

// Rows with a non-finite value say nothing about the normal range.
std::vector<std::uint32_t> usable_rows(const Table& table) {
  const std::size_t n_all = table.ds.size();
  std::vector<std::uint32_t> keep;
  keep.reserve(n_all);
  for (std::size_t r = 0; r < n_all; ++r) {
    bool finite = std::isfinite(table.y[r]);
    for (const auto& [name, column] : table.extra) finite = finite && std::isfinite(column[r]);
    if (finite) keep.push_back(static_cast<std::uint32_t>(r));
  }
  if (keep.empty()) throw Error("iforest: no training row with finite values");
  return keep;
}

}  // namespace

double detail::fit_threshold(std::vector<double> scores, double contamination) {
  if (contamination < 0.0) return 0.5;
  return quantile(std::move(scores), 1.0 - contamination);
}

Pipeline Pipeline::fit(const Table& table, const Params& params, int workers) {
  check_fit_arguments(table, params);
  Pipeline p;
  // A negative stored fraction stands for "auto" in the model.
  p._contamination = params.contamination.value_or(-1.0);
  for (const auto& [name, column] : table.extra) p._extra_names.push_back(name);
  const std::vector<std::uint32_t> keep = usable_rows(table);
  p._learn_features(table, keep, params.features);
  const std::unique_ptr<float[]> x = p._normalised_inputs(table, keep);
  p._grow_trees(x.get(), keep.size(), params);
  std::vector<double> training(keep.size());
  detail::score_matrix(p._trees, p._height, p._psi, x.get(), p.input_count(), keep.size(), training.data(), workers);
  p._threshold = detail::fit_threshold(std::move(training), p._contamination);
  return p;
}

// The features the rows' span supports, the range of y, the hourly profiles
// the residuals subtract and the fill of each extra column.
void Pipeline::_learn_features(const Table& table, const std::vector<std::uint32_t>& keep,
                               const std::vector<Feature>& wanted) {
  const std::size_t n = keep.size();
  std::int64_t ds_min = table.ds[keep[0]];
  std::int64_t ds_max = ds_min;
  double y_min = table.y[keep[0]];
  double y_max = y_min;
  for (std::size_t r : keep) {
    ds_min = std::min(ds_min, table.ds[r]);
    ds_max = std::max(ds_max, table.ds[r]);
    y_min = std::min(y_min, table.y[r]);
    y_max = std::max(y_max, table.y[r]);
  }
  // Unsigned: the difference of two int64 values always fits.
  const std::uint64_t span = static_cast<std::uint64_t>(ds_max) - static_cast<std::uint64_t>(ds_min);
  _features = supported_features(wanted, span);
  _set_y_range(y_min, y_max);

  auto uses = [&](Feature f) { return std::find(_features.begin(), _features.end(), f) != _features.end(); };
  double y_sum = 0.0;
  for (std::size_t r : keep) y_sum += table.y[r];
  const double y_mean = y_sum / static_cast<double>(n);
  auto profile = [&](std::size_t slots, int (*slot_of)(std::int64_t)) {
    std::vector<double> sum(slots, 0.0);
    std::vector<std::size_t> count(slots, 0);
    for (std::size_t r : keep) {
      auto s = static_cast<std::size_t>(slot_of(table.ds[r]));
      sum[s] += table.y[r];
      ++count[s];
    }
    for (std::size_t s = 0; s < slots; ++s) sum[s] = count[s] ? sum[s] / static_cast<double>(count[s]) : y_mean;
    return sum;
  };
  if (uses(Feature::day_residual)) _day_profile = profile(24, hour_of_day);
  if (uses(Feature::week_residual)) _week_profile = profile(168, hour_of_week);

  for (const auto& [name, column] : table.extra) {
    double s = 0.0;
    for (std::size_t r : keep) s += column[r];
    _extra_fill.push_back(s / static_cast<double>(n));
  }
}

// Learns the z-score normaliser and returns the normalised inputs of the
// usable rows, row-major.
std::unique_ptr<float[]> Pipeline::_normalised_inputs(const Table& table, const std::vector<std::uint32_t>& keep) {
  const std::size_t n = keep.size();
  std::size_t n_inputs = _extra_names.size();
  for (Feature f : _features) n_inputs += static_cast<std::size_t>(detail::info(f).width);
  if (n_inputs > k_max_inputs) throw Error("iforest: too many inputs");

  // Raw inputs first (identity normaliser), then mean and population std.
  _mean.assign(n_inputs, 0.0);
  _scale.assign(n_inputs, 1.0);
  // Two passes over the rows instead of a buffer of raw inputs: the first
  // gathers mean and variance (Welford's update, stable for large offsets),
  // the second normalises. A long history makes such a buffer the largest
  // allocation of the fit.
  std::vector<double> extra_row(_extra_names.size());
  std::vector<double> row(n_inputs);
  auto raw_row = [&](std::size_t k) {
    const std::size_t r = keep[k];
    for (std::size_t e = 0; e < extra_row.size(); ++e) extra_row[e] = table.extra[e].second[r];
    _raw_inputs(table.ds[r], table.y[r], extra_row.data(), row.data());
  };
  std::vector<double> squares(n_inputs, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    raw_row(k);
    for (std::size_t i = 0; i < n_inputs; ++i) {
      const double delta = row[i] - _mean[i];
      _mean[i] += delta / static_cast<double>(k + 1);
      squares[i] += delta * (row[i] - _mean[i]);
    }
  }
  for (std::size_t i = 0; i < n_inputs; ++i) {
    const double sd = std::sqrt(squares[i] / static_cast<double>(n));
    _scale[i] = (sd > 0.0 && std::isfinite(sd)) ? sd : 1.0;
  }
  // Every cell is written below; skip the zero fill of a large buffer.
  std::unique_ptr<float[]> x(new float[n * n_inputs]);
  for (std::size_t k = 0; k < n; ++k) {
    raw_row(k);
    for (std::size_t i = 0; i < n_inputs; ++i) x[k * n_inputs + i] = to_input((row[i] - _mean[i]) / _scale[i]);
  }
  return x;
}

// The subsample size and tree height, then each tree from its own draw of
// rows and inputs. Every draw comes from one generator in tree order, so the
// forest depends on `random_state` alone.
void Pipeline::_grow_trees(const float* x, std::size_t n, const Params& params) {
  const std::size_t n_inputs = input_count();
  std::size_t psi = std::min(n, k_auto_samples);
  if (params.max_samples > 0) {
    psi = std::min(n, static_cast<std::size_t>(params.max_samples));
  } else if (params.max_samples_fraction > 0.0) {
    psi = std::max<std::size_t>(1, static_cast<std::size_t>(params.max_samples_fraction * static_cast<double>(n)));
  }
  _psi = psi;
  _height = detail::height_for(psi);
  if (_height > detail::k_max_height) throw Error("iforest: max_samples is too large");

  std::size_t per_tree = n_inputs;
  if (params.max_features > 1.0) {
    per_tree = static_cast<std::size_t>(params.max_features);
    if (per_tree > n_inputs) {
      throw Error("iforest: max_features " + std::to_string(per_tree) + " exceeds the " + std::to_string(n_inputs) +
                  " inputs");
    }
  } else if (params.max_features > 0.0) {
    per_tree = std::max<std::size_t>(1, static_cast<std::size_t>(params.max_features * static_cast<double>(n_inputs)));
  } else {
    throw Error("iforest: max_features must be above 0");
  }

  std::mt19937_64 rng(params.random_state);
  const std::size_t internal = (std::size_t{1} << _height) - 1;
  std::vector<std::uint32_t> pool(n);
  std::iota(pool.begin(), pool.end(), 0U);
  std::vector<std::uint32_t> rows(psi);
  std::vector<std::uint8_t> all_inputs(n_inputs);
  std::iota(all_inputs.begin(), all_inputs.end(), std::uint8_t{0});
  _trees.resize(static_cast<std::size_t>(params.n_estimators));
  for (auto& tree : _trees) {
    tree.input.assign(internal, 0);
    tree.split.assign(internal, std::numeric_limits<float>::infinity());
    tree.leaf_path.assign(internal + 1, 0.0F);
    if (params.bootstrap) {
      for (auto& r : rows) r = static_cast<std::uint32_t>(uniform_below(rng, n));
    } else {
      // Partial Fisher-Yates: the first psi entries of the pool are the sample.
      for (std::size_t i = 0; i < psi; ++i) {
        std::size_t j = i + uniform_below(rng, n - i);
        std::swap(pool[i], pool[j]);
        rows[i] = pool[i];
      }
    }
    std::vector<std::uint8_t> allowed = all_inputs;
    if (per_tree < n_inputs) {
      for (std::size_t i = 0; i < per_tree; ++i) std::swap(allowed[i], allowed[i + uniform_below(rng, n_inputs - i)]);
      allowed.resize(per_tree);
      std::sort(allowed.begin(), allowed.end());
    }
    TreeBuilder builder{x, n_inputs, allowed, _height, rng, tree, rows, {}, std::vector<float>(n_inputs),
                        std::vector<float>(n_inputs)};
    builder.build(0, 0, 0, psi);
  }
}

}  // namespace iforest
