#include "server/event_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "series/tavrix_series.hpp"
#include "support/temp_dir.hpp"
#include "util/timestamp.hpp"

namespace virn {
namespace {

Timestamp at(const char* text) { return Timestamp::parse(text).value(); }

// Each step: an anomalous value's time, the event it must raise, and
// whether the series is opened afresh before it (a restart).
struct Step {
  const char* ds;
  EventKind expected;
  bool reopen = false;
};

void run(const EventPolicy& policy, const std::vector<Step>& steps, const char* name) {
  testing::TempDir dir;
  const std::string folder = dir.str() + "/7";
  auto series = std::make_unique<TavrixSeries>(folder);
  for (const Step& step : steps) {
    if (step.reopen) series = std::make_unique<TavrixSeries>(folder);
    const EventKind kind = event_for(*series, at(step.ds), policy);
    EXPECT_EQ(kind, step.expected) << name << " at " << step.ds;
    if (kind != EventKind::none) {
      note_event(*series, at(step.ds), policy);
    } else {
      note_silent_anomaly(*series, at(step.ds), policy);
    }
  }
}

TEST(EventPolicyTest, EpisodesAndDailyBudgets) {
  using enum EventKind;
  run({}, {{"2026-03-01 10:00:00", anomaly}, {"2026-03-01 10:05:00", anomaly}}, "default: every anomaly");

  run({3600, 0},
      {{"2026-03-01 10:00:00", anomaly},
       {"2026-03-01 10:05:00", none},
       {"2026-03-01 10:59:59", none},
       {"2026-03-01 11:00:00", anomaly},  // exactly one episode after the last event
       {"2026-03-01 11:30:00", none, true},  // a restart keeps the episode
       {"2026-03-01 12:00:00", anomaly}},
      "episode of 1 h");

  run({0, 3},
      {{"2026-03-28 22:00:00", anomaly},
       {"2026-03-28 23:00:00", anomaly},
       {"2026-03-28 23:30:00", budget_reached},
       {"2026-03-28 23:59:59", none},
       // The night the clocks go forward in much of Europe: the budget
       // follows the local calendar day all the same.
       {"2026-03-29 00:00:00", anomaly},
       {"2026-03-29 03:30:00", anomaly, true},
       {"2026-03-29 23:00:00", budget_reached},
       {"2026-03-29 23:30:00", none}},
      "budget of 3 a day");

  run({0, 1}, {{"2026-03-01 10:00:00", budget_reached}, {"2026-03-01 10:05:00", none}}, "budget of 1");

  run({3600, 2},
      {{"2026-03-01 22:30:00", anomaly},
       {"2026-03-01 23:00:00", none},
       {"2026-03-01 23:30:00", budget_reached},
       {"2026-03-02 00:10:00", none},  // a new day, but still inside the episode
       {"2026-03-02 00:30:00", anomaly}},
      "episode and budget");

  run({0, 0, 3600},
      {{"2026-03-01 10:00:00", anomaly},
       {"2026-03-01 10:50:00", none},
       {"2026-03-01 11:40:00", none},  // an hour and forty minutes after the event, but never quiet an hour
       {"2026-03-01 12:40:00", anomaly},  // exactly an hour after the last anomaly
       {"2026-03-01 12:50:00", none, true},  // a restart keeps the quiet time
       {"2026-03-01 11:00:00", none},  // a clock set back: part of the episode, and the last anomaly stays
       {"2026-03-01 13:00:00", none},
       {"2026-03-01 14:00:00", anomaly}},
      "quiet time of 1 h");
}

TEST(EventPolicyTest, BudgetTextNamesTheCountAndTheModule) {
  EXPECT_EQ(budget_reached_text(5, "Disk &amp; swap"),
            "Anomaly event budget of 5 reached for module Disk &amp; swap; further anomalies today are not reported");
}

}  // namespace
}  // namespace virn
