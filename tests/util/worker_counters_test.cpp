#include "util/worker_counters.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace virn::counters {
namespace {

using namespace std::chrono_literals;

TEST(WorkerCountersTest, CountsOfForkedProcessesAddUpAndAProcessWithoutASlotCountsNothing) {
  SharedTable table;
  add(Counter::values_judged, 100);  // no slot yet: lost on purpose
  use_slot(&table.slot(0));
  add(Counter::values_judged);
  // Three workers, two of them sharing the last slot (an index past the
  // end): atomic adds lose nothing either way.
  for (const std::size_t slot : {std::size_t{2}, SharedTable::k_slots, SharedTable::k_slots + 7}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      use_slot(&table.slot(slot));
      for (int i = 0; i < 1000; ++i) add(Counter::values_judged);
      add(Counter::events_raised, 2);
      observe_fit(20ms);
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  const Totals totals = table.totals();
  EXPECT_EQ(totals[Counter::values_judged], 3001);
  EXPECT_EQ(totals[Counter::events_raised], 6);
  EXPECT_EQ(totals[Counter::fits_done], 3);
  EXPECT_EQ(totals.fit_nanoseconds, 3 * 20'000'000);
  use_slot(nullptr);
}

TEST(WorkerCountersTest, AFitLandsInTheFirstBucketWhoseBoundHoldsIt) {
  struct Case {
    std::chrono::nanoseconds spent;
    std::size_t bucket;
  };
  const Case cases[] = {
      {0ns, 0},
      {10ms, 0},  // a bound holds its own value ("le")
      {10ms + 1ns, 1},
      {1s, 4},
      {300s, k_fit_second_bounds.size() - 1},
      {301s, k_fit_second_bounds.size()},  // beyond the last bound
  };
  for (const Case& c : cases) {
    SharedTable table;
    use_slot(&table.slot(1));
    observe_fit(c.spent);
    const Totals totals = table.totals();
    for (std::size_t b = 0; b < totals.fit_buckets.size(); ++b) {
      EXPECT_EQ(totals.fit_buckets[b], b == c.bucket ? 1 : 0) << c.spent.count() << " ns, bucket " << b;
    }
  }
  // The table that held the slot is gone: counting stops instead of
  // writing into the unmapped memory.
  add(Counter::anomalies);
}

}  // namespace
}  // namespace virn::counters
