/*
 * Passes over the sorted training rows once, keeping running sums at chosen row counts, and later
 * assembles the normal equations of a leading part from them. Sums over a range of rows come from
 * subtracting two snapshots, which is how a trend column that starts at a changepoint is handled.
 * Feature cross-products are kept only at the subset ends. Row counts that will be asked for must
 * be named at construction, since a lookup of another nonzero count throws.
 */
#include <algorithm>
#include <stdexcept>

#include "internal.hpp"

namespace prophet::detail {
namespace {

// Limits how many rows of features are held in memory at once.
constexpr std::size_t k_block_rows = 1024;

std::vector<std::size_t> sorted_unique(std::vector<std::size_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

RowSums::RowSums(const Rows& rows, const std::vector<Seasonality>& seasonalities,
                 std::vector<std::size_t> marks, std::vector<std::size_t> ends)
    : k_(seasonality_columns(seasonalities)),
      marks_(sorted_unique(std::move(marks))),
      ends_(sorted_unique(std::move(ends))) {
  const std::size_t n_rows = rows.ds.size();
  if (!marks_.empty() && marks_.back() > n_rows) throw std::logic_error("row sums past the last row");
  if (!ends_.empty() && ends_.back() > n_rows) throw std::logic_error("row sums past the last row");
  // Blocks break at marks as well as at ends, so a snapshot covers exactly the rows before it.
  // Marks {300, 1500} and end {2000} give blocks of 300, 1024, 176 and 500 rows.
  std::vector<std::size_t> stops = marks_;
  stops.insert(stops.end(), ends_.begin(), ends_.end());
  stops = sorted_unique(std::move(stops));

  const auto k = static_cast<Eigen::Index>(k_);
  Mark run;
  run.sx.assign(k_, 0);
  run.sxu.assign(k_, 0);
  run.sxy.assign(k_, 0);
  // Copied after its vectors are sized, so that a changepoint starting at row 0 can subtract zeros
  // for each feature.
  zero_ = run;
  Eigen::MatrixXd xx = Eigen::MatrixXd::Zero(k, k);
  Eigen::MatrixXd block(static_cast<Eigen::Index>(k_block_rows), k);
  Eigen::MatrixXd weights(static_cast<Eigen::Index>(k_block_rows), 3);

  std::size_t row = 0;
  for (const std::size_t stop : stops) {
    while (row < stop) {
      const std::size_t len = std::min(k_block_rows, stop - row);
      const auto b = static_cast<Eigen::Index>(len);
      auto x = block.topRows(b);
      fill_features(seasonalities, std::span<const TimeNs>(rows.ds).subspan(row, len), x);
      for (std::size_t i = 0; i < len; ++i) {
        // Accumulated in long double because equations() subtracts large sums from each other,
        // which costs digits.
        const long double u = rows.days[row + i];
        const long double y = rows.y[row + i];
        run.s1 += u;
        run.s2 += u * u;
        run.sy += y;
        run.syu += y * u;
        run.syy += y * y;
        // With the columns 1, u and y, one matrix product below yields the three sums per feature.
        weights(static_cast<Eigen::Index>(i), 0) = 1.0;
        weights(static_cast<Eigen::Index>(i), 1) = rows.days[row + i];
        weights(static_cast<Eigen::Index>(i), 2) = rows.y[row + i];
      }
      const Eigen::MatrixXd part = x.transpose() * weights.topRows(b);
      for (std::size_t c = 0; c < static_cast<std::size_t>(k_); ++c) {
        const auto ci = static_cast<Eigen::Index>(c);
        run.sx[c] += part(ci, 0);
        run.sxu[c] += part(ci, 1);
        run.sxy[c] += part(ci, 2);
      }
      if (!ends_.empty()) xx.noalias() += x.transpose() * x;
      row += len;
    }
    // Stops ascend, so snapshots are appended in the order of marks_ and of ends_, and an index
    // found in either list fits its stored sums.
    if (std::binary_search(marks_.begin(), marks_.end(), stop)) sums_.push_back(run);
    if (std::binary_search(ends_.begin(), ends_.end(), stop)) xx_.push_back(xx);
  }
}

const RowSums::Mark& RowSums::at(std::size_t n) const {
  if (n == 0) return zero_;
  const auto it = std::lower_bound(marks_.begin(), marks_.end(), n);
  // Only exact matches count, as a neighbouring snapshot would silently include the wrong rows.
  if (it == marks_.end() || *it != n) throw std::logic_error("row sums not kept at this row");
  return sums_[static_cast<std::size_t>(it - marks_.begin())];
}

RowSums::Equations RowSums::equations(std::size_t n, std::span<const std::size_t> changepoint_starts,
                                      std::span<const double> changepoint_days, double span_days,
                                      double y_scale) const {
  // A nonzero n must have been given both as an end, for the cross-products, and as a mark, for
  // at(n) below.
  const auto end_it = std::lower_bound(ends_.begin(), ends_.end(), n);
  if (end_it == ends_.end() || *end_it != n) throw std::logic_error("row sums not kept at this end");
  const Eigen::MatrixXd& xx = xx_[static_cast<std::size_t>(end_it - ends_.begin())];

  const std::size_t s = changepoint_starts.size();
  const auto p = static_cast<Eigen::Index>(2 + s + static_cast<std::size_t>(k_));
  const auto kb = static_cast<Eigen::Index>(2 + s);  // first feature column
  Equations eq;
  eq.gram = Eigen::MatrixXd::Zero(p, p);
  eq.zy = Eigen::VectorXd::Zero(p);

  const Mark& last = at(n);
  const long double t = span_days;
  const long double ys = y_scale;
  const long double n_rows = static_cast<long double>(n);
  // The sum of one field over rows a to n - 1, the rows on which a changepoint's column can be
  // nonzero.
  const auto field = [&](std::size_t a, long double Mark::*f) { return last.*f - at(a).*f; };

  // Trend columns in days since the first row: u, 1 and (u - c_j)+, scaled
  // to the model's time unit at the end.
  eq.gram(0, 0) = static_cast<double>(last.s2 / (t * t));
  eq.gram(0, 1) = static_cast<double>(last.s1 / t);
  eq.gram(1, 1) = static_cast<double>(n_rows);
  eq.zy(0) = static_cast<double>(last.syu / (t * ys));
  eq.zy(1) = static_cast<double>(last.sy / ys);
  for (std::size_t j = 0; j < s; ++j) {
    // Rows before a must have u <= c and rows from a on u >= c, because the clipped column is
    // summed as plain u - c from a.
    const std::size_t a = changepoint_starts[j];
    const long double c = changepoint_days[j];
    const long double r0 = n_rows - static_cast<long double>(a);
    const long double r1 = field(a, &Mark::s1);
    const long double r2 = field(a, &Mark::s2);
    const auto cj = static_cast<Eigen::Index>(2 + j);
    // The sum of u(u - c) expands to r2 - c * r1. For u = 0, 1, 2, 3 with c = 1 and a = 1 that is
    // 14 - 6 = 8, matching 0 + 2 + 6.
    eq.gram(0, cj) = static_cast<double>((r2 - c * r1) / (t * t));
    eq.gram(1, cj) = static_cast<double>((r1 - c * r0) / t);
    for (std::size_t l = j; l < s; ++l) {
      // Both columns are nonzero only from the later start on. In the same example with d = 2 and
      // b = 2, the sum is 13 - 3 * 5 + 2 * 2 = 2, which equals 1 * 0 + 2 * 1.
      const std::size_t b = std::max(a, changepoint_starts[l]);
      const long double d = changepoint_days[l];
      const long double q0 = n_rows - static_cast<long double>(b);
      const long double q1 = field(b, &Mark::s1);
      const long double q2 = field(b, &Mark::s2);
      eq.gram(cj, static_cast<Eigen::Index>(2 + l)) =
          static_cast<double>((q2 - (c + d) * q1 + c * d * q0) / (t * t));
    }
    eq.zy(cj) = static_cast<double>((field(a, &Mark::syu) - c * field(a, &Mark::sy)) / (t * ys));
    const Mark& from = at(a);
    for (int f = 0; f < k_; ++f) {
      const auto fu = static_cast<std::size_t>(f);
      const long double rx = last.sx[fu] - from.sx[fu];
      const long double rxu = last.sxu[fu] - from.sxu[fu];
      // One division by t, since only the trend column carries time units; feature columns have
      // none.
      eq.gram(cj, kb + f) = static_cast<double>((rxu - c * rx) / t);
    }
  }
  for (int f = 0; f < k_; ++f) {
    const auto fu = static_cast<std::size_t>(f);
    eq.gram(0, kb + f) = static_cast<double>(last.sxu[fu] / t);
    eq.gram(1, kb + f) = static_cast<double>(last.sx[fu]);
    eq.zy(kb + f) = static_cast<double>(last.sxy[fu] / ys);
  }
  eq.gram.bottomRightCorner(k_, k_) = xx;
  // Only the upper triangle was filled in the trend rows, so it is mirrored here. The separate
  // matrix avoids reading eq.gram while it is being overwritten.
  const Eigen::MatrixXd full = eq.gram.selfadjointView<Eigen::Upper>();
  eq.gram = full;
  eq.yy = static_cast<double>(last.syy / (ys * ys));
  return eq;
}

}  // namespace prophet::detail
