#include "prophet/diagnostics.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <set>
#include <string>
#include <thread>

#include "test_times.hpp"

namespace prophet {
namespace {

using test::grid;
using test::k_hour;
using test::k_origin;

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

// The pids of the running children of `pid`, as text; empty when it has none.
std::string children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::string text;
  std::getline(in, text);
  return text;
}

// A caller killed in the middle of a cross-validation (a server worker that
// is stopped while it fits) takes its cut-off workers with it: orphaned, they
// would go on fitting for nobody.
TEST(ProphetCrossValidationTest, WorkersDieWithTheirCaller) {
  // Orphans come to this process, which can then see how they ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int orphans = 0;
  for (int attempt = 0; attempt < 3 && orphans == 0; ++attempt) {
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      // 5-minute rows give each cut-off 144 rows of intervals to simulate,
      // so the workers are mid-run, not just finishing, when the caller dies.
      const std::vector<TimeNs> ds = grid(k_origin, k_origin + 60 * k_ns_per_day, k_hour / 12);
      std::vector<double> y;
      for (std::size_t i = 0; i < ds.size(); ++i) y.push_back(std::sin(static_cast<double>(i) * 0.3) + 0.01 * i);
      Model m(Settings::from_params({}, 0.9));
      m.fit(ds, y);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < end) cross_validation(m, k_ns_per_day / 2, std::nullopt, std::nullopt, 2);
      _exit(0);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (children_of(caller).empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Well into their fits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(caller, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    pid_t orphan = 0;
    while ((orphan = waitpid(-1, &status, 0)) > 0) {
      ++orphans;
      // Killed with the caller, or gone before it began when the caller was
      // already dead: never a worker that ran on to the end.
      EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 1))
          << "worker " << orphan << " status " << status;
    }
  }
  EXPECT_GT(orphans, 0) << "never caught the caller with its workers running";
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace prophet
