#pragma once

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "prophet/diagnostics.hpp"

namespace virn::testing {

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
