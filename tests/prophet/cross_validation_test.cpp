#include "prophet/diagnostics.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <numbers>
#include <set>

namespace prophet {
namespace {

constexpr TimeNs k_hour = 3600 * k_ns_per_second;
constexpr TimeNs k_origin = 18262 * k_ns_per_day;

std::vector<TimeNs> grid(TimeNs from, TimeNs to, TimeNs step) {
  std::vector<TimeNs> out;
  for (TimeNs t = from; t <= to; t += step) out.push_back(t);
  return out;
}

TEST(ProphetCrossValidationTest, WorkersGiveTheSameTableAndAreReaped) {
  std::vector<TimeNs> ds = grid(k_origin, k_origin + 20 * k_ns_per_day, k_hour);
  std::vector<double> y;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    const double t = static_cast<double>(i);
    y.push_back(20.0 + 0.01 * t + 3.0 * std::sin(t * 2.0 * std::numbers::pi / 24.0) + std::sin(t * t * 0.37));
  }
  Model m(Settings::from_params({}, 0.9));
  m.fit(ds, y);
  const TimeNs horizon = 2 * k_ns_per_day;
  EXPECT_EQ(default_initial(m, horizon), 7 * k_ns_per_day);  // weekly beats 3 horizons

  const CvTable one = cross_validation(m, horizon, std::nullopt, std::nullopt, 1);
  const CvTable two = cross_validation(m, horizon, std::nullopt, std::nullopt, 3);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  const auto cutoffs = generate_cutoffs(m.history().ds, horizon, horizon / 2, 7 * k_ns_per_day);
  EXPECT_EQ(std::set<TimeNs>(one.cutoff.begin(), one.cutoff.end()), std::set<TimeNs>(cutoffs.begin(), cutoffs.end()));
  EXPECT_EQ(one.ds.size(), cutoffs.size() * 48);
  EXPECT_EQ(two.ds, one.ds);
  EXPECT_EQ(two.cutoff, one.cutoff);
  EXPECT_EQ(two.yhat, one.yhat);
  EXPECT_EQ(two.yhat_upper, one.yhat_upper);
  for (std::size_t i = 0; i < one.ds.size(); ++i) {
    ASSERT_GT(one.ds[i], one.cutoff[i]);
    ASSERT_LE(one.ds[i], one.cutoff[i] + horizon);
    ASSERT_LT(one.yhat_lower[i], one.yhat_upper[i]);
  }
  const Metrics metrics = performance_metrics(one);
  EXPECT_GT(metrics.rmse.front(), 0.3);
  EXPECT_LT(metrics.rmse.front(), 3.0);
}

}  // namespace
}  // namespace prophet
