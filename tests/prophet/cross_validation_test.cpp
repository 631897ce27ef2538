#include "prophet/diagnostics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/cv_table_checks.hpp"
#include "test_times.hpp"

namespace prophet {
namespace {

using test::grid;
using test::k_hour;
using test::k_origin;

Model hourly_model() { return virn::testing::hourly_cv_model(); }

// Runs the tasks last first, each on a thread of its own, as a caller with a
// pool of its own might: the order and place of the work must not show.
std::vector<std::string> threads_last_first(std::size_t count, const Task& task) {
  std::vector<std::string> results(count);
  std::vector<std::thread> threads;
  for (std::size_t i = count; i-- > 0;) threads.emplace_back([&, i] { results[i] = task(i); });
  for (auto& t : threads) t.join();
  return results;
}

TEST(ProphetCrossValidationTest, TheCallersRunnerGivesTheSameTableAsTheDefault) {
  const Model m = hourly_model();
  const TimeNs horizon = 2 * k_ns_per_day;
  EXPECT_EQ(default_initial(m, horizon), 7 * k_ns_per_day);  // weekly beats 3 horizons

  const CvTable one = cross_validation(m, horizon);
  std::size_t tasks = 0;
  const CvTable other = cross_validation(m, horizon, std::nullopt, std::nullopt,
                                         [&](std::size_t count, const Task& task) {
                                           tasks = count;
                                           return threads_last_first(count, task);
                                         });

  const auto cutoffs = generate_cutoffs(m.history().ds, horizon, horizon / 2, 7 * k_ns_per_day);
  EXPECT_EQ(tasks, cutoffs.size()) << "one task per cut-off";
  virn::testing::expect_cv_table_of_cutoffs(one, other, cutoffs, horizon);
}

// A runner passes on what its workers sent; bytes that are not the cut-offs'
// predictions fail the call instead of filling the table.
TEST(ProphetCrossValidationTest, ResultsThatDoNotDecodeFailTheCall) {
  const Model m = hourly_model();
  struct Case {
    std::string damage;
    std::function<void(std::vector<std::string>&)> apply;
    std::string message;
  };
  const std::vector<Case> cases{
      {"one result missing", [](auto& r) { r.pop_back(); }, "results are missing"},
      {"a result cut short", [](auto& r) { r[1].pop_back(); }, "cut short"},
      {"an empty result", [](auto& r) { r[0].clear(); }, "cut short"},
      {"a byte too many", [](auto& r) { r[2] += 'x'; }, "trailing bytes"},
      {"two results swapped", [](auto& r) { std::swap(r[0], r[1]); }, "no cut-off it was given"},
  };
  for (const Case& c : cases) {
    const TaskRunner damaging = [&](std::size_t count, const Task& task) {
      std::vector<std::string> results = run_in_order(count, task);
      c.apply(results);
      return results;
    };
    try {
      cross_validation(m, 2 * k_ns_per_day, std::nullopt, std::nullopt, damaging, /*intervals=*/false);
      ADD_FAILURE() << c.damage << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.damage << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace prophet
