#include "console/metrics_text.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/promtool.hpp"

namespace virn {
namespace {

using ::testing::HasSubstr;
using counters::Counter;

MetricsSnapshot busy_snapshot() {
  MetricsSnapshot snapshot;
  auto count = [&](Counter counter, std::int64_t value) {
    snapshot.totals.counts[static_cast<std::size_t>(counter)] = value;
  };
  count(Counter::values_judged, 1234);
  count(Counter::anomalies, 7);
  count(Counter::events_raised, 5);
  count(Counter::events_suppressed_episode, 2);
  count(Counter::events_suppressed_budget, 1);
  count(Counter::fits_done, 4);
  count(Counter::fits_failed, 1);
  count(Counter::database_outages, 1);
  snapshot.totals.fit_buckets[0] = 1;   // within 10 ms
  snapshot.totals.fit_buckets[4] = 2;   // within a second
  snapshot.totals.fit_buckets.back() = 1;  // beyond the last bound
  snapshot.totals.fit_nanoseconds = 1'500'000'000 + 400'000'000;
  snapshot.queued_rows = 12;
  snapshot.oldest_queued_state_age = 3.5;
  snapshot.catch_up_modules_planned = 10;
  snapshot.catch_up_modules_done = 4;
  snapshot.members = 2;
  snapshot.modules_owned = 5000;
  snapshot.version = "1.2.3";
  return snapshot;
}

TEST(MetricsTextTest, PassesPromtoolsFormatAndNamingCheck) {
  for (const MetricsSnapshot& snapshot : {MetricsSnapshot{}, busy_snapshot()}) {
    const testing::PromtoolVerdict verdict = testing::promtool_check(metrics_text(snapshot));
    EXPECT_EQ(verdict.status, 0) << "promtool missing or refusing (install Debian's prometheus):\n" << verdict.output;
    // Lint findings come with a zero status too; none are expected.
    EXPECT_EQ(verdict.output, "") << metrics_text(snapshot);
  }
}

TEST(MetricsTextTest, ShowsEachCountUnderItsNameAndTheFitHistogramCumulatively) {
  const std::string text = metrics_text(busy_snapshot());
  const char* const lines[] = {
      "virn_values_judged_total 1234\n",
      "virn_anomalies_total 7\n",
      "virn_events_raised_total 5\n",
      "virn_events_suppressed_total{reason=\"episode\"} 2\n",
      "virn_events_suppressed_total{reason=\"budget\"} 1\n",
      "virn_fits_total 4\n",
      "virn_fit_failures_total 1\n",
      "virn_database_outages_total 1\n",
      "virn_fit_duration_seconds_bucket{le=\"0.01\"} 1\n",
      "virn_fit_duration_seconds_bucket{le=\"0.5\"} 1\n",
      "virn_fit_duration_seconds_bucket{le=\"1\"} 3\n",
      "virn_fit_duration_seconds_bucket{le=\"300\"} 3\n",
      "virn_fit_duration_seconds_bucket{le=\"+Inf\"} 4\n",
      "virn_fit_duration_seconds_sum 1.9\n",
      "virn_fit_duration_seconds_count 4\n",
      "virn_queued_rows 12\n",
      "virn_oldest_queued_state_age_seconds 3.5\n",
      "virn_catch_up_modules_planned 10\n",
      "virn_catch_up_modules_done 4\n",
      "virn_members 2\n",
      "virn_modules_owned 5000\n",
      "virn_build_info{version=\"1.2.3\"} 1\n",
      "# TYPE virn_fit_duration_seconds histogram\n",
      "# TYPE virn_values_judged_total counter\n",
      "# TYPE virn_queued_rows gauge\n",
  };
  for (const char* line : lines) EXPECT_THAT(text, HasSubstr(line)) << line;
}

}  // namespace
}  // namespace virn
