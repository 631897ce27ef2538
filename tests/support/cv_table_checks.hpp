#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <vector>

#include "prophet/diagnostics.hpp"
#include "prophet/model.hpp"
#include "prophet/test_times.hpp"

namespace virn::testing {

// Twenty days of hourly rows: a trend, a daily cycle and some noise, fitted.
inline prophet::Model hourly_cv_model() {
  using prophet::test::k_origin;
  const std::vector<prophet::TimeNs> ds =
      prophet::test::grid(k_origin, k_origin + 20 * prophet::k_ns_per_day, prophet::test::k_hour);
  std::vector<double> y;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    const double t = static_cast<double>(i);
    y.push_back(20.0 + 0.01 * t + 3.0 * std::sin(t * 2.0 * std::numbers::pi / 24.0) + std::sin(t * t * 0.37));
  }
  prophet::Model m(prophet::Settings::from_params({}, 0.9));
  m.fit(ds, y);
  return m;
}

// What any way of running a cross-validation must give for a fitted model:
// 48 hourly predictions per cut-off, each inside its horizon with a real
// interval, and the same table as `reference` to the last digit (the cut-off
// fits are deterministic, wherever they run).
inline void expect_cv_table_of_cutoffs(const prophet::CvTable& table, const prophet::CvTable& reference,
                                       const std::vector<prophet::TimeNs>& cutoffs, prophet::TimeNs horizon) {
  EXPECT_EQ(std::set<prophet::TimeNs>(table.cutoff.begin(), table.cutoff.end()),
            std::set<prophet::TimeNs>(cutoffs.begin(), cutoffs.end()));
  EXPECT_EQ(table.ds.size(), cutoffs.size() * 48);
  EXPECT_EQ(table.ds, reference.ds);
  EXPECT_EQ(table.cutoff, reference.cutoff);
  EXPECT_EQ(table.yhat, reference.yhat);
  EXPECT_EQ(table.yhat_upper, reference.yhat_upper);
  for (std::size_t i = 0; i < table.ds.size(); ++i) {
    ASSERT_GT(table.ds[i], table.cutoff[i]);
    ASSERT_LE(table.ds[i], table.cutoff[i] + horizon);
    ASSERT_LT(table.yhat_lower[i], table.yhat_upper[i]);
  }
  const prophet::Metrics metrics = prophet::performance_metrics(table);
  EXPECT_GT(metrics.rmse.front(), 0.3);
  EXPECT_LT(metrics.rmse.front(), 3.0);
}

}  // namespace virn::testing
