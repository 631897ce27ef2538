#include "prophet/diagnostics.hpp"

#include <gtest/gtest.h>

#include "test_times.hpp"

#include <cmath>
#include <stdexcept>

namespace prophet {
namespace {

using test::grid;
using test::k_hour;
using test::k_origin;

TEST(ProphetCutoffsTest, HalfAHorizonApartBackFromTheEnd) {
  // 30 days of 5-minute rows, horizon 3 days: cut-offs every 36 hours from
  // day 27 back to the last one that keeps a 9-day initial window.
  const auto ds = grid(k_origin, k_origin + 30 * k_ns_per_day, 300 * k_ns_per_second);
  const TimeNs horizon = 3 * k_ns_per_day;
  const auto cutoffs = generate_cutoffs(ds, horizon, horizon / 2, 3 * horizon);
  std::vector<TimeNs> expected;
  for (TimeNs c = k_origin + 27 * k_ns_per_day; c >= k_origin + 9 * k_ns_per_day; c -= 36 * k_hour) {
    expected.insert(expected.begin(), c);
  }
  EXPECT_EQ(cutoffs, expected);
  EXPECT_EQ(cutoffs.size(), 13u);
}

TEST(ProphetCutoffsTest, CutoffBeforeAGapMovesToTheLastRow) {
  // Rows on days 0..10 and 20..30; the cut-off that would fall in the gap
  // with nothing to predict moves to a horizon before day 10.
  auto ds = grid(k_origin, k_origin + 10 * k_ns_per_day, k_ns_per_day);
  const auto late = grid(k_origin + 20 * k_ns_per_day, k_origin + 30 * k_ns_per_day, k_ns_per_day);
  ds.insert(ds.end(), late.begin(), late.end());
  const TimeNs h = 2 * k_ns_per_day;
  const auto cutoffs = generate_cutoffs(ds, h, 4 * k_ns_per_day, 3 * k_ns_per_day);
  const std::vector<TimeNs> expected = {
      k_origin + 4 * k_ns_per_day, k_origin + 8 * k_ns_per_day, k_origin + 20 * k_ns_per_day,
      k_origin + 24 * k_ns_per_day, k_origin + 28 * k_ns_per_day};
  EXPECT_EQ(cutoffs, expected);
}

TEST(ProphetCutoffsTest, TooLittleDataFails) {
  const auto ds = grid(k_origin, k_origin + 10 * k_ns_per_day, k_hour);
  EXPECT_THROW(generate_cutoffs(ds, 11 * k_ns_per_day, k_ns_per_day, 0), std::invalid_argument);
  // 10 days < 9-day initial window + 3-day horizon.
  EXPECT_THROW(generate_cutoffs(ds, 3 * k_ns_per_day, k_ns_per_day, 9 * k_ns_per_day), std::invalid_argument);
}

TEST(ProphetMetricsTest, FirstRowIsTheFirstFullWindow) {
  // Two rows per horizon (1, 2, 3 hours); a window of 3 rows takes all of the
  // first horizon's rows and half the second's at their mean.
  CvTable cv;
  const double errors[] = {1, 3, 2, 4, 6, 8};
  for (int i = 0; i < 6; ++i) {
    cv.cutoff.push_back(k_origin);
    cv.ds.push_back(k_origin + (1 + i / 2) * k_hour);
    cv.y.push_back(10.0);
    cv.yhat.push_back(10.0 + errors[i]);
    cv.yhat_lower.push_back(9.0);
    cv.yhat_upper.push_back(i < 2 ? 12.0 : 9.5);
  }
  const Metrics m = performance_metrics(cv, 0.5);
  ASSERT_EQ(m.horizon, (std::vector<TimeNs>{2 * k_hour, 3 * k_hour}));
  // Squares: h1 {1, 9}, h2 {4, 16}, h3 {36, 64}.
  const double mse_h2 = (10.0 + 20.0 - 10.0 / 2.0) / 3.0;
  EXPECT_DOUBLE_EQ(m.mse[0], mse_h2);
  EXPECT_DOUBLE_EQ(m.rmse[0], std::sqrt(mse_h2));
  EXPECT_DOUBLE_EQ(m.mse[1], (20.0 + 100.0 - 20.0 / 2.0) / 3.0);
  EXPECT_DOUBLE_EQ(m.mae[0], (4.0 + 6.0 - 4.0 / 2.0) / 3.0);
  EXPECT_DOUBLE_EQ(m.coverage[0], (2.0 + 0.0 - 2.0 / 2.0) / 3.0);
  // Median of h2's rows plus the nearest row before them.
  EXPECT_DOUBLE_EQ(m.mdape[0], 0.3);
  EXPECT_EQ(m.mape.size(), 2u);

  cv.y[0] = 0.0;
  EXPECT_TRUE(performance_metrics(cv).mape.empty());
}

TEST(ProphetMetricsTest, FirstWindowRmseIsTheFirstRowsRmse) {
  // Three cut-offs with horizons of uneven counts, so windows start inside a
  // group; errors grow with the row.
  CvTable cv;
  for (int c = 0; c < 3; ++c) {
    const TimeNs cutoff = k_origin + c * k_ns_per_day;
    for (int h = 1; h <= 7 + 3 * c; ++h) {
      cv.cutoff.push_back(cutoff);
      cv.ds.push_back(cutoff + (h % 5 + 1) * k_hour);
      cv.y.push_back(20.0 + h);
      cv.yhat.push_back(20.0 + h + 0.3 * static_cast<double>(cv.ds.size()) * (h % 2 == 0 ? 1 : -1));
      cv.yhat_lower.push_back(std::nan(""));
      cv.yhat_upper.push_back(std::nan(""));
    }
  }
  for (const double window : {0.0, 0.1, 0.25, 0.5, 1.0, 3.0, -1.0}) {
    EXPECT_DOUBLE_EQ(first_window_rmse(cv, window), performance_metrics(cv, window).rmse.front()) << window;
  }
  EXPECT_THROW(first_window_rmse(cv, std::nan("")), std::invalid_argument);
  EXPECT_THROW(first_window_rmse(CvTable{}), std::invalid_argument);
}

}  // namespace
}  // namespace prophet
