// Judging rows: the inputs a row becomes, the descent through the trees and
// the score and verdict they give.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <thread>

#include "internal.hpp"

namespace iforest {

using detail::day_of_week;
using detail::hour_of_day;
using detail::hour_of_week;
using detail::k_ns_per_day;
using detail::ns_of_day;
using detail::to_input;

namespace {

constexpr double k_two_pi = 6.283185307179586476925286766559;
constexpr double k_euler_gamma = 0.5772156649015328606065120900824;
// Least width of the training range of y when judging how far outside it a
// value lies: a constant series has width 0, and its own value, give or take
// rounding in whatever computed the metric, must stay normal.
constexpr double k_relative_width_floor = 1e-9;
constexpr double k_absolute_width_floor = 1e-12;

}  // namespace

double detail::average_path(std::size_t n) {
  if (n <= 1) return 0.0;
  if (n == 2) return 1.0;
  double m = static_cast<double>(n - 1);
  return 2.0 * (std::log(m) + k_euler_gamma) - 2.0 * m / static_cast<double>(n);
}

int detail::height_for(std::size_t psi) {
  int h = 0;
  while ((std::size_t{1} << h) < psi) ++h;
  return h;
}

std::optional<std::pair<double, double>> Pipeline::y_range() const {
  if (!_has_y_range) return std::nullopt;
  return std::pair{_y_min, _y_max};
}

// A forest isolates a value beyond the training range no faster than the
// most extreme training value, so such a value can score as normal. Beyond
// one range width outside, it is judged without the forest.
void Pipeline::_set_y_range(double y_min, double y_max) {
  _has_y_range = true;
  _y_min = y_min;
  _y_max = y_max;
  const double magnitude = std::max(std::fabs(y_min), std::fabs(y_max));
  const double width = std::max({y_max - y_min, k_relative_width_floor * magnitude, k_absolute_width_floor});
  _y_low = y_min - width;
  _y_high = y_max + width;
}

void Pipeline::_raw_inputs(std::int64_t ds, double y, const double* extra, double* out) const {
  std::size_t k = 0;
  for (Feature f : _features) {
    switch (f) {
      case Feature::y: out[k++] = y; break;
      case Feature::time_of_day: {
        double angle = k_two_pi * static_cast<double>(ns_of_day(ds)) / static_cast<double>(k_ns_per_day);
        out[k++] = std::sin(angle);
        out[k++] = std::cos(angle);
        break;
      }
      case Feature::hour: out[k++] = hour_of_day(ds); break;
      case Feature::day_of_week: out[k++] = day_of_week(ds); break;
      case Feature::day_residual: out[k++] = y - _day_profile[static_cast<std::size_t>(hour_of_day(ds))]; break;
      case Feature::week_residual: out[k++] = y - _week_profile[static_cast<std::size_t>(hour_of_week(ds))]; break;
    }
  }
  for (std::size_t e = 0; e < _extra_names.size(); ++e) out[k++] = extra[e];
}

void Pipeline::_inputs(std::int64_t ds, double y, const double* extra, float* out) const {
  std::vector<double> raw(input_count());
  _raw_inputs(ds, y, extra, raw.data());
  for (std::size_t k = 0; k < raw.size(); ++k) out[k] = to_input((raw[k] - _mean[k]) / _scale[k]);
}

namespace {

// Rows descend in groups of this many so that their independent, branch-free
// descents overlap in the pipeline instead of waiting on one load chain.
constexpr std::size_t k_lanes = 16;

// Adds each row's path length through `tree` to its sum. Every row's sum is
// built in tree order whatever its group, so the batch and single-row forms
// give bit-identical scores. `x` is row-major with `stride` inputs per row;
// a stride known at compile time (`Fixed` > 0) lets the address arithmetic
// fold into the loads.
template <std::size_t Fixed>
void add_paths_impl(const Pipeline::Tree& tree, int height, const float* x, std::size_t dynamic_stride,
                    std::size_t rows, double* sums) {
  const std::size_t stride = Fixed > 0 ? Fixed : dynamic_stride;
  const std::uint8_t* input = tree.input.data();
  const float* split = tree.split.data();
  const float* leaf = tree.leaf_path.data() - tree.input.size();
  std::size_t r = 0;
  for (; r + k_lanes <= rows; r += k_lanes) {
    const float* base = x + r * stride;
    std::array<std::size_t, k_lanes> node{};
    for (int level = 0; level < height; ++level) {
      for (std::size_t g = 0; g < k_lanes; ++g) {
        const std::size_t nd = node[g];
        node[g] = 2 * nd + 1 + static_cast<std::size_t>(base[g * stride + input[nd]] > split[nd]);
      }
    }
    for (std::size_t g = 0; g < k_lanes; ++g) sums[r + g] += static_cast<double>(leaf[node[g]]);
  }
  for (; r < rows; ++r) {
    const float* row = x + r * stride;
    std::size_t nd = 0;
    for (int level = 0; level < height; ++level) {
      nd = 2 * nd + 1 + static_cast<std::size_t>(row[input[nd]] > split[nd]);
    }
    sums[r] += static_cast<double>(leaf[nd]);
  }
}

void add_paths(const Pipeline::Tree& tree, int height, const float* x, std::size_t stride, std::size_t rows,
               double* sums) {
  switch (stride) {
    case 1: return add_paths_impl<1>(tree, height, x, stride, rows, sums);
    case 2: return add_paths_impl<2>(tree, height, x, stride, rows, sums);
    case 3: return add_paths_impl<3>(tree, height, x, stride, rows, sums);
    case 4: return add_paths_impl<4>(tree, height, x, stride, rows, sums);
    default: return add_paths_impl<0>(tree, height, x, stride, rows, sums);
  }
}

double score_from_sum(double sum, std::size_t trees, std::size_t psi) {
  double c = detail::average_path(psi);
  if (c == 0.0) return 0.5;
  return std::exp2(-(sum / static_cast<double>(trees)) / c);
}

void score_rows(const std::vector<Pipeline::Tree>& trees, int height, std::size_t psi, const float* x,
                std::size_t stride, std::size_t rows, double* out) {
  constexpr std::size_t block = 512;
  std::array<double, block> sums{};
  for (std::size_t start = 0; start < rows; start += block) {
    const std::size_t n = std::min(block, rows - start);
    std::fill(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
    for (const auto& tree : trees) add_paths(tree, height, x + start * stride, stride, n, sums.data());
    for (std::size_t r = 0; r < n; ++r) out[start + r] = score_from_sum(sums[r], trees.size(), psi);
  }
}

}  // namespace

// Each thread takes a whole share of a large table (a long history at fit
// time): below some tens of thousands of rows a thread costs more than it saves.
void detail::score_matrix(const std::vector<Pipeline::Tree>& trees, int height, std::size_t psi, const float* x,
                          std::size_t stride, std::size_t rows, double* out, int workers) {
  constexpr std::size_t min_rows_per_thread = 32'768;
  const std::size_t threads_wanted = static_cast<std::size_t>(std::max(1, workers));
  const std::size_t threads_used = std::min<std::size_t>(threads_wanted, rows / min_rows_per_thread);
  if (threads_used <= 1) return score_rows(trees, height, psi, x, stride, rows, out);
  const std::size_t chunk = (rows + threads_used - 1) / threads_used;
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < threads_used; ++w) {
    const std::size_t begin = w * chunk;
    const std::size_t n = std::min(chunk, rows - begin);
    threads.emplace_back(score_rows, std::cref(trees), height, psi, x + begin * stride, stride, n, out + begin);
  }
  score_rows(trees, height, psi, x, stride, chunk, out);
  for (auto& t : threads) t.join();
}

double Pipeline::_score_inputs(const float* inputs) const {
  double sum = 0.0;
  for (const auto& tree : _trees) add_paths(tree, _height, inputs, input_count(), 1, &sum);
  return score_from_sum(sum, _trees.size(), _psi);
}

double Pipeline::score(std::int64_t ds, double y) const {
  if (!std::isfinite(y)) return 1.0;
  std::vector<float> in(input_count());
  _inputs(ds, y, _extra_fill.data(), in.data());
  return _score_inputs(in.data());
}

bool Pipeline::predict(std::int64_t ds, double y) const {
  if (!std::isfinite(y)) return true;
  if (y < _y_low || y > _y_high) return true;
  return score(ds, y) > _threshold;
}

std::vector<double> Pipeline::score(const Table& table, int workers) const {
  const std::size_t n = table.ds.size();
  if (table.y.size() != n) throw Error("iforest: columns ds and y differ in length");
  std::vector<const std::vector<double>*> extra(_extra_names.size(), nullptr);
  for (const auto& [name, column] : table.extra) {
    auto it = std::find(_extra_names.begin(), _extra_names.end(), name);
    if (it == _extra_names.end()) continue;
    if (column.size() != n) throw Error("iforest: column " + name + " differs in length from ds");
    extra[static_cast<std::size_t>(it - _extra_names.begin())] = &column;
  }
  const std::size_t ni = input_count();
  std::vector<float> x(n * ni);
  std::vector<double> out(n, 1.0);
  std::vector<float> row(input_count());
  std::vector<double> extra_row(_extra_names.size());
  std::vector<std::size_t> valid;
  valid.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    bool finite = std::isfinite(table.y[r]);
    for (std::size_t e = 0; e < extra.size(); ++e) {
      extra_row[e] = extra[e] ? (*extra[e])[r] : _extra_fill[e];
      finite = finite && std::isfinite(extra_row[e]);
    }
    if (!finite) continue;
    _inputs(table.ds[r], table.y[r], extra_row.data(), row.data());
    std::copy(row.begin(), row.end(), x.begin() + static_cast<std::ptrdiff_t>(valid.size() * ni));
    valid.push_back(r);
  }
  std::vector<double> scores(valid.size());
  detail::score_matrix(_trees, _height, _psi, x.data(), ni, valid.size(), scores.data(), workers);
  for (std::size_t k = 0; k < valid.size(); ++k) out[valid[k]] = scores[k];
  return out;
}

std::vector<int> Pipeline::predict(const Table& table, int workers) const {
  std::vector<double> s = score(table, workers);
  std::vector<int> out(s.size());
  for (std::size_t r = 0; r < s.size(); ++r) {
    // Non-finite rows carry the score 1, which no threshold of a fitted
    // model reaches from above; label them explicitly all the same.
    const double y = table.y[r];
    const bool finite = std::isfinite(y);
    out[r] = (!finite || y < _y_low || y > _y_high || s[r] > _threshold) ? 1 : 0;
  }
  return out;
}

}  // namespace iforest
