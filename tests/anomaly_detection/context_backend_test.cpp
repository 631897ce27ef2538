#include "anomaly_detection/backend/context/context_backend.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "anomaly_detection/backend/context/context_filter.hpp"
#include "anomaly_detection/functions.hpp"
#include "engine_fixture.hpp"
#include "series/file_names.hpp"

namespace virn {
namespace {

constexpr std::int64_t k_step = 300'000'000'000LL;
constexpr int k_train = 2 * 288 + 2;  // just over two days: the fit runs once they are recorded
constexpr double k_pi = 3.141592653589793;

// Deterministic noise: a uniform from a fixed generator, then shaped.
class Noise {
 public:
  explicit Noise(std::uint64_t seed) : state_(seed) {}
  double uniform() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(state_ >> 11) + 0.5) / 9007199254740992.0;
  }
  double normal() { return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * k_pi * uniform()); }
  int poisson(double mean) {
    const double limit = std::exp(-mean);
    int k = 0;
    for (double p = uniform(); p > limit; p *= uniform()) ++k;
    return k;
  }

 private:
  std::uint64_t state_;
};

Record context_settings() {
  return Record{{"backend", "context"}, {"freq", "300s"}, {"min_train_period", "2d"}, {"autofit_period", "365d"},
                {"sensitivity", 0.1}};
}

// Rows k_step apart from time 0, their values from `value(row)` in order.
struct Rows {
  std::vector<std::int64_t> ds;
  std::vector<double> y;
};
Rows rows_of(int count, const std::function<double(int)>& value) {
  Rows rows;
  for (int i = 0; i < count; ++i) {
    rows.ds.push_back(i * k_step);
    rows.y.push_back(value(i));
  }
  return rows;
}

// Records the training rows (the fit runs on them), then judges each row
// through the engine as a consumer does; the rows flagged, by index among the
// judged rows, and the reasons given.
struct Replayed {
  std::vector<int> flagged;
  std::vector<Explanation> reasons;
};

// Where a row comes within its step, by row index (an agent's cycle need not
// start on the grid's marks, and its clock jitters); a row for which it
// gives std::nullopt never came.
using RowOffset = std::function<std::optional<std::int64_t>(int)>;

Replayed replay(const std::string& folder, const std::function<double(int)>& value, int judged,
           const std::function<void(int)>& before_row = {}, int train = k_train, const RowOffset& offset = {}) {
  const Timestamp start = testing::at("2024-03-04 00:00:00");
  const auto offset_of = [&](int i) { return offset ? offset(i) : std::optional<std::int64_t>(0); };
  TavrixSeries series(folder, context_settings());
  std::vector<double> values;
  std::vector<Timestamp> times;
  for (int i = 0; i < train; ++i) {
    const std::optional<std::int64_t> at = offset_of(i);
    if (!at) continue;
    values.push_back(value(i));
    times.push_back(Timestamp{start.ns + i * k_step + *at});
  }
  functions::record(series, values, times);
  EXPECT_TRUE(series.is_set("best_model_id"));
  Replayed run;
  for (int j = 0; j < judged; ++j) {
    if (before_row) before_row(j);
    const int i = train + j;
    const std::optional<std::int64_t> at = offset_of(i);
    if (!at) {
      run.reasons.emplace_back();
      continue;
    }
    const Verdict verdict = functions::record_and_judge(series, value(i), Timestamp{start.ns + i * k_step + *at});
    EXPECT_TRUE(verdict.explanation.has_value());
    if (verdict.anomalous) run.flagged.push_back(j);
    run.reasons.push_back(verdict.explanation.value_or(Explanation{}));
  }
  return run;
}

struct Case {
  const char* name;
  std::function<double(int)> value;  // by row index, training rows first
  int judged;
  // At least one flag among the judged rows [flag_from, flag_to] (none
  // expected when flag_from < 0), and no flag outside [flag_from, quiet_after].
  int flag_from;
  int flag_to;
  int quiet_after;
  int train = k_train;  // training rows
  // What the explanation names at the first flag among [flag_from, flag_to].
  context::Cause cause = context::Cause::value;
  RowOffset offset = {};
};

// Three rows in ten missing, by a fixed draw per row.
std::optional<std::int64_t> thinned(int i) {
  Noise draw(static_cast<std::uint64_t>(i) * 2246822519ULL + 29);
  return draw.uniform() < 0.3 ? std::nullopt : std::optional<std::int64_t>(0);
}

// Rows that come up to a minute early or late, by a fixed draw per row.
std::optional<std::int64_t> jittered(int i) {
  Noise draw(static_cast<std::uint64_t>(i) * 2654435761ULL + 17);
  return static_cast<std::int64_t>((draw.uniform() * 2 - 1) * 60e9);
}

TEST(ContextBackendTest, JudgesSyntheticSeriesInTheirContext) {
  const int t = k_train;
  const int shift_settles = context::k_shift_rows - 1;
  const std::vector<Case> cases = {
      {"daily sine: peaks and troughs are normal",
       [n = std::make_shared<Noise>(1)](int i) { return 50 + 20 * std::sin(2 * k_pi * i / 288) + 0.3 * n->normal(); },
       2 * 288, -1, -1, -1},
      {"a daily wave that steps up at 09:00 and down at 18:00, rows four minutes past the grid's marks: its steps "
       "are normal",
       [n = std::make_shared<Noise>(14)](int i) {
         const int row_of_day = i % 288;
         return (row_of_day >= 108 && row_of_day < 216 ? 65 : 20) + n->normal();
       },
       2 * 288, -1, -1, -1, k_train, context::Cause::value,
       [](int) { return std::optional<std::int64_t>(240'000'000'000LL); }},
      {"the same wave with rows up to a minute early or late: its steps are normal",
       [n = std::make_shared<Noise>(15)](int i) {
         const int row_of_day = i % 288;
         return (row_of_day >= 108 && row_of_day < 216 ? 65 : 20) + n->normal();
       },
       2 * 288, -1, -1, -1, k_train, context::Cause::value, jittered},
      {"level shift: flagged at the shift, normal after the documented rows",
       [n = std::make_shared<Noise>(2), t](int i) { return (i >= t + 100 ? 70 : 50) + n->normal(); }, 300, 100, 100,
       100 + shift_settles},
      {"spike on a trend: the spike alone",
       [n = std::make_shared<Noise>(3), t](int i) { return 10 + 0.05 * i + 0.5 * n->normal() + (i == t + 100 ? 8 : 0); },
       300, 100, 100, 100},
      {"slow ramp: followed, never flagged",
       [n = std::make_shared<Noise>(4), t](int i) { return 30 + n->normal() + (i > t ? 0.02 * (i - t) : 0); }, 300,
       -1, -1, -1},
      {"a steady climb the history shows (a disk filling): its trend, never a level beyond the history's",
       [n = std::make_shared<Noise>(13)](int i) { return 1000 + 0.5 * i + n->normal(); }, 600, -1, -1, -1,
       4 * 288 + 2},
      {"burst in count data: the burst, not the ordinary counts",
       [n = std::make_shared<Noise>(5), t](int i) {
         return i >= t + 100 && i < t + 103 ? 35.0 : static_cast<double>(n->poisson(3));
       },
       300, 100, 102, 102 + context::k_window},
      {"stuck value in a noisy series",
       [n = std::make_shared<Noise>(6), t](int i) { return i >= t + 50 && i < t + 80 ? 20.0 : 20 + 2 * n->normal(); },
       150, 50, 55, 79, k_train, context::Cause::stuck},
      {"a value read every two seconds, equal at its precision for a few readings: the same reading seen again, "
       "not a stuck value",
       [n = std::make_shared<Noise>(20), t](int i) {
         return i < t ? 20 + 2 * n->normal() : std::round(1000 * (20 + 0.0002 * (i - t))) / 1000;
       },
       60, -1, -1, -1, k_train, context::Cause::value,
       [t](int i) { return std::optional<std::int64_t>(i < t ? 0 : (i - t) * (2'000'000'000LL - k_step)); }},
      {"stuck value in a noisy series whose history misses an hour of rows a day: a gap is no run of equal values",
       [n = std::make_shared<Noise>(16), t](int i) { return i >= t + 50 && i < t + 80 ? 20.0 : 20 + 2 * n->normal(); },
       150, 50, 55, 79, k_train, context::Cause::stuck,
       [t](int i) { return i < t && i % 288 >= 100 && i % 288 < 112 ? std::nullopt : std::optional<std::int64_t>(0); }},
      {"a burst at the same hour every day is part of the day; the same burst at another hour is not",
       [n = std::make_shared<Noise>(7)](int i) {
         const int row_of_day = i % 288;  // 03:00 is row 36, 15:00 row 180
         const bool daily = row_of_day >= 36 && row_of_day < 39;
         const bool stray = i == 3 * 288 + 180;
         return 20 + n->normal() + (daily || stray ? 12 : 0);
       },
       250, 178, 178, 178 + context::k_window, 3 * 288 + 2},
      {"a value that rests in runs: stuck only when the run outlasts the history's longest, by what a new longest "
       "of them all takes",
       [n = std::make_shared<Noise>(8)](int i) {
         // Rests of 24 rows start every 100 rows (at other times each day, so
         // no season holds them); the one at 8 * 100 lasts 120.
         const bool resting = i % 100 < 24 || (i >= 8 * 100 && i < 8 * 100 + 120);
         return resting ? 0.0 : std::round(5 + n->normal());
       },
       400, 8 * 100 - t + 25, 8 * 100 - t + 48, 8 * 100 - t + 120 + context::k_window, k_train,
       context::Cause::stuck},
      {"a value in quanta: a rare move of two is in its tail, a jump of twenty is not",
       [n = std::make_shared<Noise>(9), t](int i) {
         // Mostly one quantum, a quarter of the rows two, one row in 217 three
         // (at other hours each day), with a jitter of a few thousandths.
         const double quanta = i == t + 250 ? 20 : i % 217 == 100 ? 3 : n->normal() > 0.67 ? 2 : 1;
         const double jitter = 0.001 * std::round(2 * n->normal());
         return 0.066 * quanta + jitter;
       },
       600, 250, 250, 250},
      {"zeros with one 1", [t](int i) { return i == t + 50 ? 1.0 : 0.0; }, 120, 50, 50, 50},
      {"spikes like the usual ones (one row in two hundred), but four within ten rows",
       [n = std::make_shared<Noise>(11), t](int i) {
         const bool usual = n->uniform() < 0.005;
         const double base = std::round(2 * n->uniform());
         const bool dense = i >= t + 200 && i < t + 210 && (i - t - 200) % 3 == 0;
         return base + (usual || dense ? 20 : 0);
       },
       300, 200, 209, 209 + context::k_window, k_train, context::Cause::density},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const Replayed run = replay((dir / "series").string(), c.value, c.judged, {}, c.train, c.offset);
    bool hit = false;
    for (const int j : run.flagged) {
      if (!hit && j >= c.flag_from && j <= c.flag_to) {
        hit = true;
        EXPECT_EQ(run.reasons[static_cast<std::size_t>(j)].cause, context::cause_text(c.cause)) << "judged row " << j;
      }
      EXPECT_TRUE(c.flag_from >= 0 && j >= c.flag_from && j <= c.quiet_after) << "flag at judged row " << j;
    }
    if (c.flag_from >= 0) {
      EXPECT_TRUE(hit) << "no flag in rows " << c.flag_from << " to " << c.flag_to;
    }
  }
}

// The density of rare values is judged against the rate the history had,
// even before the state's own record of them has grown: pairs of spikes as
// frequent as in the history are not flagged for their number, while four
// spikes within the hour are.
TEST(ContextBackendTest, JudgesTheDensityOfRareValuesAgainstTheHistorysRate) {
  const auto pairs = [](int i) { return i % 100 == 0 || i % 100 == 6 ? 20.0 : 0.0; };
  std::vector<std::int64_t> ds;
  std::vector<double> y;
  for (int i = 0; i < 1000; ++i) {
    ds.push_back(i * k_step);
    y.push_back(pairs(i));
  }
  const context::Params params = context::fit(ds, y, 0.05);
  const std::function<double(int)> usual = pairs;
  const std::function<double(int)> burst = [&pairs](int i) { return i >= 1250 && i < 1262 && i % 3 == 0 ? 20.0 : pairs(i); };
  for (const bool with_burst : {false, true}) {
    SCOPED_TRACE(with_burst ? "with a burst" : "the usual pairs");
    context::State state = context::initial_state(params);
    std::vector<int> flagged;
    for (int i = 1000; i < 1400; ++i) {
      if (context::step(params, state, i * k_step, (with_burst ? burst : usual)(i)).anomalous) flagged.push_back(i);
    }
    if (with_burst) {
      ASSERT_FALSE(flagged.empty());
      EXPECT_GE(flagged.front(), 1250);
      EXPECT_LT(flagged.back(), 1262 + context::k_density_rows);
    } else {
      EXPECT_TRUE(flagged.empty()) << "first flag at row " << flagged.front();
    }
  }
}

// A rest still going when the history ends has not ended: it is judged
// against the rests that did, flagged once when it outlasts them by what a
// new longest of them all takes, and a refit in the middle of it (whose
// history ends 60 rows into the rest, after the model before it flagged the
// rest) does not flag it again for outlasting itself.
TEST(ContextBackendTest, JudgesARestGoingOnAtTheHistorysEndAgainstTheRestsThatEnded) {
  // Rests of 24 rows every 96; the one from row 960 lasts 200.
  Noise noise(12);
  std::vector<double> values;
  for (int i = 0; i < 1300; ++i) {
    const bool resting = (i < 960 && i % 96 < 24) || (i >= 960 && i < 1160);
    values.push_back(resting ? 0.0 : std::round(5 + noise.normal()));
  }
  for (const int history_end : {960 + 10, 960 + 60}) {
    SCOPED_TRACE(history_end);
    std::vector<std::int64_t> ds;
    std::vector<double> y(values.begin(), values.begin() + history_end);
    for (int i = 0; i < history_end; ++i) ds.push_back(i * k_step);
    const context::Params params = context::fit(ds, y, 0.05);
    // The rows into the rest of the judged rows flagged as stuck, by a state
    // that saw the history first.
    const auto stuck_rows = [&](const context::Params& model) {
      context::State state = context::initial_state(model);
      std::vector<int> stuck;
      for (int i = 0; i < 1300; ++i) {
        const context::Judgement j = context::step(model, state, i * k_step, values[static_cast<std::size_t>(i)]);
        if (i >= history_end && j.anomalous && j.cause == context::Cause::stuck) stuck.push_back(i - 960);
      }
      return stuck;
    };
    const std::vector<int> stuck = stuck_rows(params);
    if (history_end < 960 + 24) {
      // The history's ten rests of 24 rows, and the many short runs of its
      // rounded values, make a rest past 24 rows one in as many runs plus
      // one: a few repeats more make it rare.
      ASSERT_EQ(stuck.size(), 1U) << ::testing::PrintToString(stuck);
      EXPECT_GT(stuck[0], 24) << "rows into the rest";
      EXPECT_LT(stuck[0], 60) << "rows into the rest";
      // A model fitted before the runs were counted flags the rest as it
      // did: at its first row past the longest.
      context::Params older = params;
      older.runs = -1;
      EXPECT_EQ(stuck_rows(older), std::vector<int>{24}) << "rows into the rest";
    } else {
      EXPECT_TRUE(stuck.empty()) << "flagged " << stuck.front() << " rows into the rest";
    }
  }
}

// A history with rows missing still shows its season, at its size: the
// cycles are told apart and averaged over spans of time, not counts of rows.
TEST(ContextBackendTest, LearnsTheSeasonOfAHistoryWithRowsMissing) {
  for (const int days : {2, 4}) {
    SCOPED_TRACE(days);
    Noise noise(18);
    std::vector<std::int64_t> ds;
    std::vector<double> y;
    for (int i = 0; i < days * 288 + 2; ++i) {
      if (!thinned(i)) continue;
      ds.push_back(i * k_step);
      y.push_back(50 + 20 * std::sin(2 * k_pi * i / 288) + 0.3 * noise.normal());
    }
    const context::Params params = context::fit(ds, y, 0.05, k_step);
    EXPECT_EQ(params.season_ns, 288 * k_step);
    double worst = 0;
    for (int hour = 0; hour < 24; ++hour) {
      const std::int64_t at = hour * 12 * k_step;
      worst = std::max(worst, std::abs(context::season_at(params, at) - 20 * std::sin(2 * k_pi * hour / 24)));
    }
    EXPECT_LT(worst, 1.5);
  }
}

// The same series in other units (bytes or megabytes, seconds or
// milliseconds) gets the same verdicts: nothing in the judgement depends on
// the values' size, and what is within rounding of 0 at one size is so at
// every other.
TEST(ContextBackendTest, JudgesASeriesInOtherUnitsAsItJudgesIt) {
  const struct {
    const char* name;
    std::function<double(int)> value;
    std::vector<int> flagged;
  } series[] = {
      {"a daily wave without noise that rests on a few levels",
       [](int i) {
         const double levels[] = {20, 22.4, 32, 68, 77.6, 79.52, 80, 80, 79.52, 77.6, 68, 32};
         return levels[(i % 288) / 24];
       },
       {}},
      {"a noisy sine with a spike",
       [n = std::make_shared<Noise>(19)](int i) {
         return 50 + 20 * std::sin(2 * k_pi * i / 288) + n->normal() + (i == 1400 ? 15 : 0);
       },
       {1400}},
  };
  constexpr int history = 3 * 288 + 2, rows = 6 * 288;
  for (const auto& c : series) {
    SCOPED_TRACE(c.name);
    std::vector<double> values;
    for (int i = 0; i < rows; ++i) values.push_back(c.value(i));
    const auto flags_at = [&](double unit) {
      std::vector<std::int64_t> ds;
      std::vector<double> y;
      for (int i = 0; i < history; ++i) {
        ds.push_back(i * k_step);
        y.push_back(values[static_cast<std::size_t>(i)] * unit);
      }
      const context::Params params = context::fit(ds, y, 0.1, k_step);
      context::State state = context::initial_state(params);
      for (int i = 0; i < history; ++i) context::step(params, state, ds[static_cast<std::size_t>(i)], y[static_cast<std::size_t>(i)]);
      std::vector<int> flagged;
      for (int i = history; i < rows; ++i) {
        if (context::step(params, state, i * k_step, values[static_cast<std::size_t>(i)] * unit).anomalous) flagged.push_back(i);
      }
      return flagged;
    };
    for (const double unit : {1.0, 1e-3, 1e3, 1e6}) EXPECT_EQ(flags_at(unit), c.flagged) << "in units of " << unit;
  }
}

// A level the history never held is flagged however slowly it came, and is
// normal again within a bounded number of rows while it stays.
TEST(ContextBackendTest, FlagsALevelBeyondTheHistorysRangeAndThenAcceptsIt) {
  constexpr int history = 1500;
  struct Shape {
    const char* name;
    std::function<double(int)> offset;  // by judged row
    int last_flag;                      // the last judged row that may be flagged
    context::Cause first_cause;         // what the explanation names at the first flag
  };
  const std::vector<Shape> shapes = {
      {"a slow drift", [](int j) { return std::min(j, 600) * 0.02; }, 600, context::Cause::level},
      {"a step", [](int j) { return j >= 100 ? 12.0 : 0.0; }, 100 + 2 * context::k_shift_rows, context::Cause::value},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Noise noise(11);
    const Rows rows = rows_of(history, [&](int) { return 50 + noise.normal(); });
    const context::Params params = context::fit(rows.ds, rows.y, 0.05);
    context::State state = context::initial_state(params);
    for (int i = 0; i < history; ++i) context::step(params, state, rows.ds[i], rows.y[i]);
    std::vector<int> flagged;
    std::vector<context::Cause> causes;
    for (int j = 0; j < 1000; ++j) {
      const context::Judgement judged =
          context::step(params, state, (history + j) * k_step, 50 + noise.normal() + shape.offset(j));
      if (judged.anomalous) {
        flagged.push_back(j);
        causes.push_back(judged.cause);
      }
    }
    ASSERT_FALSE(flagged.empty());
    EXPECT_EQ(causes.front(), shape.first_cause);
    EXPECT_LE(flagged.back(), shape.last_flag) << ::testing::PrintToString(flagged);
  }
}

// A series whose level follows each row (level weight 1): a lone spike drags
// the level by exactly three scales, so the row that comes back lies three
// scales from the dragged level. It ends the spike's run; taken for the start
// of a run the other way, its drag was taken back from the level by the
// range test, which then flagged the next row as a level the history never
// held.
TEST(ContextBackendTest, ALoneSpikeIsOneAnomalyWhereTheLevelFollowsEachRow) {
  // A walk in whole steps between 45 and 55 that mostly keeps its direction:
  // the level follows each row.
  Noise noise(15);
  std::vector<std::int64_t> ds;
  std::vector<double> y;
  double walk = 50;
  double step = 1;
  for (int i = 0; i < 5 * 288; ++i) {
    if (noise.uniform() < 0.1 || std::abs(walk + step - 50) > 5) step = -step;
    walk += step;
    ds.push_back(i * k_step);
    y.push_back(walk);
  }
  const context::Params params = context::fit(ds, y, 0.1);
  ASSERT_EQ(params.alpha, 1.0);
  context::State state = context::initial_state(params);
  for (std::size_t i = 0; i < ds.size(); ++i) context::step(params, state, ds[i], y[i]);
  // At the top of the walk's range, the spike second, then the walk goes on
  // a step lower than before the spike: more than three scales below the
  // level the spike dragged.
  std::vector<int> flagged;
  for (int j = 0; j < 12; ++j) {
    const double value = j == 0 ? 55.0 : j == 1 ? 4000.0 : j % 2 == 0 ? 54.0 : 55.0;
    if (context::step(params, state, ds.back() + (j + 1) * k_step, value).anomalous) flagged.push_back(j);
  }
  EXPECT_EQ(flagged, std::vector<int>{1});
}

// Steps `values` (one a step from time 0) through a fresh state of `params`,
// each row judged with the rows before it when `with_history`. Expects no
// flag from row `first_checked` on but on the last row, and returns whether
// the last row was flagged.
bool last_row_flagged(const context::Params& params, const std::vector<double>& values, std::size_t first_checked,
                      bool with_history) {
  context::State state = context::initial_state(params);
  std::vector<std::int64_t> seen_ds;
  std::vector<double> seen_y;
  bool flagged = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const context::History history{seen_ds, seen_y, {}, {}};
    const std::int64_t ds = static_cast<std::int64_t>(i) * k_step;
    const context::Judgement j = context::step(params, state, ds, values[i], with_history ? &history : nullptr);
    if (i + 1 == values.size()) {
      flagged = j.anomalous;
    } else if (i >= first_checked) {
      EXPECT_FALSE(j.anomalous) << "row " << i;
    }
    seen_ds.push_back(ds);
    seen_y.push_back(values[i]);
  }
  return flagged;
}

// A burst at the same time on each of the two days before is the series' day
// (a job a scheduler starts), before the hour of the day's spread has the
// three days it needs; one on each of the two weeks before is part of the
// series' week, which the hour of the day's spread (asking for most days)
// never learns. A burst at another time, one seen on only one cycle before,
// or one judged without the rows before it is flagged.
TEST(ContextBackendTest, ABurstAtTheSameTimeOnTheDaysOrWeeksBeforeIsPartOfTheCycle) {
  constexpr int k_day_rows = 288, k_week_rows = 7 * 288, k_burst_row = 3 * 12;  // 03:00
  struct SameTimeCase {
    const char* name;
    int cycle_rows;
    std::uint64_t seed;
    bool first_cycle_burst;
    int judged_row;  // row of the third cycle the burst comes at
    bool with_history;
    bool flagged;
  };
  const SameTimeCase cases[] = {
      {"same time, both days before", k_day_rows, 23, true, k_burst_row, true, false},
      {"the same without the rows before", k_day_rows, 23, true, k_burst_row, false, true},
      {"ten minutes late", k_day_rows, 23, true, k_burst_row + 2, true, false},
      {"another time of day", k_day_rows, 23, true, 15 * 12, true, true},
      {"only the day before", k_day_rows, 23, false, k_burst_row, true, true},
      {"same time, both weeks before", k_week_rows, 31, true, k_burst_row, true, false},
      {"the same a week apart without the rows before", k_week_rows, 31, true, k_burst_row, false, true},
      {"only the week before", k_week_rows, 31, false, k_burst_row, true, true},
  };
  for (const SameTimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Noise noise(c.seed);
    std::vector<std::int64_t> ds;
    std::vector<double> y;
    const int history_rows = 2 * c.cycle_rows + 24;
    for (int i = 0; i < history_rows; ++i) {
      const int cycle = i / c.cycle_rows;
      const bool burst = i % c.cycle_rows == k_burst_row && cycle < 2 && (cycle == 1 || c.first_cycle_burst);
      ds.push_back(i * k_step);
      y.push_back(burst ? 90 : 50 + noise.normal());
    }
    const context::Params params = context::fit(ds, y, 0.1);
    if (c.cycle_rows == k_day_rows) {
      ASSERT_TRUE(params.hour_spread.empty());
    }
    std::vector<double> values = y;
    while (values.size() < static_cast<std::size_t>(2 * c.cycle_rows + c.judged_row)) values.push_back(50 + noise.normal());
    values.push_back(90);
    EXPECT_EQ(last_row_flagged(params, values, static_cast<std::size_t>(history_rows), c.with_history), c.flagged);
  }
}

// A spike of the height the series' spikes came at three times among its
// recent rows is the series' own kind, however far beyond the fitted tail it
// lies; one higher than those, one on the other side, one after only two
// such spikes, or one judged without the rows before it is flagged.
TEST(ContextBackendTest, ASpikeOfAHeightTheSeriesReachedThreeTimesIsItsOwnKind) {
  constexpr int k_history_rows = 500;  // under two days: no season, no hour of the day's spread
  struct HeightCase {
    const char* name;
    int spikes_before;
    double judged;
    bool with_history;
    bool flagged;
  };
  const HeightCase cases[] = {
      {"three spikes before at about its height", 3, 90.5, true, false},
      {"the same without the rows before", 3, 90.5, false, true},
      {"only two before", 2, 90.5, true, true},
      {"higher than those", 3, 110, true, true},
      {"on the other side", 3, 10, true, true},
  };
  for (const HeightCase& c : cases) {
    SCOPED_TRACE(c.name);
    Noise noise(41);
    const int spike_rows[] = {97, 233, 371};
    const Rows rows = rows_of(k_history_rows, [&](int i) {
      const bool spike = std::find(spike_rows, spike_rows + c.spikes_before, i) != spike_rows + c.spikes_before;
      return spike ? 90 + 0.2 * noise.normal() : 50 + noise.normal();
    });
    const context::Params params = context::fit(rows.ds, rows.y, 0.05);
    ASSERT_EQ(params.season_ns, 0);
    ASSERT_TRUE(params.hour_spread.empty());
    std::vector<double> values = rows.y;
    for (int i = 0; i < 40; ++i) values.push_back(50 + noise.normal());
    values.push_back(c.judged);
    EXPECT_EQ(last_row_flagged(params, values, k_history_rows, c.with_history), c.flagged);
  }
}

// In a series whose spikes are a tenth of its rows, of heights from 70 to
// 95, the fitted tail holds spikes of any height; a value far past the
// highest of them is still none of its kind. One within their heights, one
// judged without the rows before it, or one below a value at the edge of a
// double among those rows is not flagged.
TEST(ContextBackendTest, AValueFarPastTheHighestOfTheRecentRowsIsFlagged) {
  constexpr int k_history_rows = 500;
  struct RecordCase {
    const char* name;
    double judged;
    bool with_history;
    bool flagged;
    double recent_extreme = 0;  // a value among the rows after the fit (0: none)
  };
  const RecordCase cases[] = {
      {"far past the highest spike", 112, true, true},
      {"the same without the rows before", 112, false, false},
      {"within the spikes' heights", 85, true, false},
      {"below a value at the edge of a double", 112, true, false, std::numeric_limits<double>::max()},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    Noise noise(43);
    const auto spiky = [&](int i) { return i % 10 == 3 ? 70 + 25 * noise.uniform() : 50 + noise.normal(); };
    const Rows rows = rows_of(k_history_rows, spiky);
    const context::Params params = context::fit(rows.ds, rows.y, 0.05);
    std::vector<double> values = rows.y;
    for (int i = 0; i < 40; ++i) values.push_back(spiky(i));
    std::size_t first_checked = k_history_rows;
    if (c.recent_extreme != 0) {
      values[k_history_rows + 5] = c.recent_extreme;
      first_checked = k_history_rows + 6 + context::k_window;
    }
    values.push_back(c.judged);
    EXPECT_EQ(last_row_flagged(params, values, first_checked, c.with_history), c.flagged);
  }
}

TEST(ContextBackendTest, ExplainsWithTheExpectedValueInsideItsBand) {
  testing::TempDir dir;
  Noise noise(7);
  const Replayed run = replay(
      (dir / "series").string(), [&](int i) { return 50 + 20 * std::sin(2 * k_pi * i / 288) + 0.3 * noise.normal(); },
      10);
  for (const Explanation& why : run.reasons) {
    EXPECT_LT(why.lower, why.expected);
    EXPECT_GT(why.upper, why.expected);
    EXPECT_GE(why.score, 0);
    EXPECT_DOUBLE_EQ(why.threshold, 4.0);  // sensitivity 0.1: one normal value in 10,000
  }
}

TEST(ContextBackendTest, StateRoundTripsAndRejectsWhatIsNotItsOwn) {
  context::State state;
  state.started = true;
  state.last_ds = 1'700'000'000'000'000'000LL;
  state.level = 1.0 / 3.0;
  state.last_y = -2.5e-7;
  state.repeats = 3;
  state.run_side = -1;
  state.run_rows = 4;
  state.run_values[2] = 0.1;
  state.recent[5] = 7.25;
  state.recent_rows = 9;
  state.mean_surprise = 0.4431;
  state.rare_rows = 0b1001;
  state.rare_share = 0.0125;
  context::State later = state;
  later.level = -2.0 / 3.0;
  later.last_y = 2.5e-7;
  later.recent[0] = 1.5;
  // The binary form the state file holds, and the text form of model files
  // and of state files written before the binary form: both read back to
  // the same state, and neither reads as another model's.
  for (const auto encode : {&context::encode_state, &context::encode_state_text}) {
    const std::string bytes = encode(state, "m1");
    const std::optional<context::State> back = context::decode_state(bytes, "m1");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(encode(*back, "m1"), bytes);
    EXPECT_EQ(context::encode_state(*back, "m1"), context::encode_state(state, "m1"));
    EXPECT_EQ(back->level, state.level);
    EXPECT_FALSE(context::decode_state(bytes, "m2").has_value());
    // The state is written over itself: one cut anywhere short of its end,
    // or one part old and part new, decodes as nothing.
    const std::size_t whole = bytes.find_last_not_of(" \n") + 1;
    for (std::size_t cut = 0; cut < whole; ++cut) {
      EXPECT_FALSE(context::decode_state(bytes.substr(0, cut), "m1").has_value()) << "cut at " << cut;
    }
    const std::string newer = encode(later, "m1");
    ASSERT_EQ(newer.size(), bytes.size());
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
      const std::string mixed = newer.substr(0, cut) + bytes.substr(cut);
      if (mixed == bytes || mixed == newer) continue;
      EXPECT_FALSE(context::decode_state(mixed, "m1").has_value()) << "new up to " << cut;
    }
    EXPECT_FALSE(context::decode_state(bytes + "extra 1\n", "m1").has_value());
  }
  EXPECT_FALSE(context::decode_state("", "m1").has_value());
  // Fields that decode but that no judgement leaves (a run longer than a
  // shift, a side that is no side) are no state either.
  context::State broken = state;
  broken.run_side = 7;
  EXPECT_FALSE(context::decode_state(context::encode_state(broken, "m1"), "m1").has_value());
  broken = state;
  broken.run_rows = context::k_shift_rows;
  EXPECT_FALSE(context::decode_state(context::encode_state_text(broken, "m1"), "m1").has_value());
}

// A lost, damaged or stale state is rebuilt from the data: the verdicts and
// their reasons are the ones an undisturbed series gives.
TEST(ContextBackendTest, RebuildsALostOrDamagedStateFromTheData) {
  const auto value = [](int i) { return 50 + 20 * std::sin(2 * k_pi * i / 288) + ((i * 7919) % 13) * 0.1 +
                                        (i == k_train + 60 ? 15 : 0); };
  testing::TempDir dir;
  const std::string kept = (dir / "kept").string(), lost = (dir / "lost").string();
  const Replayed reference = replay(kept, value, 100);
  EXPECT_TRUE(std::filesystem::is_regular_file(file_names::state_path(kept)));
  const Replayed rebuilt = replay(lost, value, 100, [&](int j) {
    const std::string path = file_names::state_path(lost);
    if (j == 20 || j == 40 || j == 70) ContextModel::forget_kept_states();
    if (j == 20) std::filesystem::remove(path);
    if (j == 40) std::ofstream(path, std::ios::trunc) << "virn-context-state 1\nmodel x\n";
    if (j == 70) std::ofstream(path, std::ios::trunc) << "\x01\x02 not a state";
  });
  EXPECT_EQ(rebuilt.flagged, reference.flagged);
  EXPECT_EQ(reference.flagged, std::vector<int>{60});
  ASSERT_EQ(rebuilt.reasons.size(), reference.reasons.size());
  for (std::size_t j = 0; j < reference.reasons.size(); ++j) {
    EXPECT_DOUBLE_EQ(rebuilt.reasons[j].expected, reference.reasons[j].expected) << j;
    EXPECT_DOUBLE_EQ(rebuilt.reasons[j].score, reference.reasons[j].score) << j;
  }
}

// A value at the edge of what a double holds, once in the history and once
// among the judged rows, on a daily wave whose noise has a light tail: the
// fit's arithmetic once overflowed and the model it saved did not read back
// (the series was reset at every row and judged nothing), and the largest
// residual, however far beyond the others, set how slowly the tail decays,
// so one glitch made every later value normal.
TEST(ContextBackendTest, AValueAtTheEdgeOfADoubleIsOneAnomalyAndLeavesAModelThatReadsBack) {
  testing::TempDir dir;
  const std::string folder = (dir / "series").string();
  const int train = 3 * 288;
  const auto value = [n = std::make_shared<Noise>(12), train](int i) {
    if (i == 300) return 1e308;
    if (i == train + 100) return 1.5e308;
    return 40 + 10 * std::sin(2 * k_pi * i / 288) + 2 * n->uniform();
  };
  const Replayed run = replay(folder, value, 300, {}, train);
  EXPECT_EQ(run.flagged, std::vector<int>{100});
  for (const Explanation& why : run.reasons) {
    EXPECT_TRUE(std::isfinite(why.expected) && std::isfinite(why.lower) && std::isfinite(why.upper));
  }
  ContextModel::forget_kept_states();
  const TavrixSeries series(folder);
  ASSERT_TRUE(series.is_set("best_model_id"));
  EXPECT_NE(ContextBackend().load_model(file_names::model_path(folder, series.get("best_model_id").as_text())),
            nullptr);
}

TEST(ContextBackendTest, RefusesHyperParametersAndTooShortHistories) {
  ContextBackend backend;
  frame::Frame table({"y"});
  for (int i = 0; i < 5; ++i) table.append_row(i * k_step, {{"y", 1.0 * i}});
  EXPECT_THROW(backend.fit_and_validate_model(table, std::chrono::hours(1), 0.1), std::invalid_argument);
  EXPECT_THROW(backend.fit_and_validate_model(table, std::chrono::hours(1), 0.1, Record{{"alpha", 0.5}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace virn
