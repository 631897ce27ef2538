/*
 * Tests what happens when values arrive at a stored series: they are appended, rows beyond the
 * history bound are dropped, and a refit is started when one is due. Recording and judging in one
 * call adds outcomes that are reported as TavrixException with fixed messages, and the tests
 * compare those texts. Each case works in its own temporary directory and usually opens the series
 * again afterwards, so the checks see what reached the disk. Most sample times are fixed, which
 * keeps the results independent of the day the tests run.
 */
#include "anomaly_detection/recorder.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "anomaly_detection/functions.hpp"
#include "engine_fixture.hpp"
#include "series/tavrix_exception.hpp"

namespace virn {
namespace {

using namespace std::chrono_literals;
using testing::at;

// Opens the folder afresh on each call, so the count is that of the stored data and not of an
// object still in memory.
std::size_t stored_rows(const std::string& folder) { return TavrixSeries(folder).data().rows(); }

// The last fit of every case was at 08:15, when the 100 stored samples end.
TEST(RefitTriggerTest, RefitsOnlyWhenTheSampleIsStrictlyPastThePeriod) {
  const Timestamp last_fit = at("2024-03-01 08:15:00");
  // The last time in the batch decides, not the latest one. With period 1d, the batch of +48h then
  // +1h is judged by +1h and does not refit, while the same times in the other order do. Exactly
  // +24h is not yet past the period; one second more is.
  const struct {
    const char* name;
    Value autofit_period;
    Value last_fit_time;
    std::vector<Timestamp> times;
    bool refits;
  } cases[] = {
      {"exactly one period later", "1d", last_fit, {last_fit + 24h}, false},
      {"one second more", "1d", last_fit, {last_fit + 24h + 1s}, true},
      {"older than the last fit", "1d", last_fit, {last_fit - 1h}, false},
      {"zero period, later sample", "0s", last_fit, {last_fit + 1ns}, true},
      {"zero period, same time", "0s", last_fit, {last_fit}, false},
      {"no period once fitted", Value(), last_fit, {last_fit + 1000 * 24h}, false},
      {"never fitted", "1d", Value(), {last_fit - 1h}, true},
      {"batch newest to oldest uses its last time", "1d", last_fit, {last_fit + 48h, last_fit + 1h}, false},
      {"batch oldest to newest", "1d", last_fit, {last_fit + 1h, last_fit + 48h}, true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    Record settings = testing::small_series_settings();
    settings.set("autofit_period", c.autofit_period);
    // An empty value here stands for a series that was never fitted, which refits whatever the
    // sample's time.
    settings.set("last_fit_time", c.last_fit_time);
    const std::string folder = testing::make_series(dir, settings, 100);

    // The call returns whether it refitted. Each time gets the same value, as only the times
    // matter here.
    EXPECT_EQ(functions::record(folder, std::vector<double>(c.times.size(), 1.0), c.times), c.refits) << c.name;

    const TavrixSeries after(folder);
    // The samples are stored in every case, also those older than the last fit and those that
    // start no refit.
    EXPECT_EQ(after.data().rows(), 100 + c.times.size()) << c.name;
    EXPECT_EQ(after.is_set("best_model_id"), c.refits) << c.name;
    // A refit records the time of the batch's last sample, not the clock. Without one the old
    // entry must stay as it was.
    EXPECT_EQ(after.get("last_fit_time"), c.refits ? Value(c.times.back()) : c.last_fit_time) << c.name;
  }
}

TEST(RecordTest, TrimsAgainstTheClockAtTheHistoryBound) {
  testing::TempDir dir;
  // The current time is passed to the trimming below, so the ages of the rows do not depend on the
  // real clock.
  const Timestamp now = at("2026-12-01 12:00:00");
  // With a bound of 900 days the row aged exactly 900 days goes, and the one a nanosecond younger
  // stays. The row without a time goes too, which leaves two of the five.
  const std::vector<std::optional<Timestamp>> stored = {
      now - 901 * 24h, now - 900 * 24h, std::nullopt, now - 900 * 24h + 1ns, now};

  for (const Value& history : {Value("900d"), Value()}) {
    // Both passes use the same folder; the second one replaces the setting and, below, the rows
    // that the first one trimmed.
    TavrixSeries series((dir / "s").string(), Record{{"max_history_period", history}});
    frame::Frame rows({"y"});
    for (const auto& t : stored) rows.append_row(t ? std::optional(t->ns) : std::nullopt, {{"y", 1.0}});
    series.replace_data(std::move(rows));
    recorder::_clear_old_data(series, SeriesSettings(series), now);
    if (history.is_none()) {
      // Without a bound nothing is removed, not even the row that has no time.
      EXPECT_EQ(series.data().rows(), stored.size());
    } else {
      EXPECT_EQ(series.data().ds(), (std::vector<std::int64_t>{(now - 900 * 24h + 1ns).ns, now.ns}));
    }
  }

  // Out of time order, an old row after a kept one still goes, and the rest
  // keep their order and values.
  TavrixSeries series((dir / "unsorted").string(), Record{{"max_history_period", "900d"}});
  frame::Frame rows({"y"});
  rows.append_row((now - 24h).ns, {{"y", 1.0}});
  rows.append_row((now - 901 * 24h).ns, {{"y", 2.0}});
  rows.append_row(now.ns, {{"y", 3.0}});
  series.replace_data(std::move(rows));
  recorder::_clear_old_data(series, SeriesSettings(series), now);
  EXPECT_EQ(series.data().ds(), (std::vector<std::int64_t>{(now - 24h).ns, now.ns}));
  // The values are checked along with the times, because dropping a row from one column only would
  // shift the rest against each other.
  EXPECT_EQ(series.data().column("y").values, (std::vector<double>{1.0, 3.0}));
}

TEST(RecordTest, NewRowsTakeFloorAndTheClock) {
  testing::TempDir dir;
  Record settings = testing::small_series_settings();
  settings.set("last_fit_time", at("2030-01-01 00:00:00"));  // no refit in this test
  // These two rows are stored before the series has a floor, so they must stay without one later.
  const std::string folder = testing::make_series(dir, settings, 2);
  { TavrixSeries(folder, Record{{"floor", 5}}); }

  const Timestamp before = Timestamp::now();
  // No time is given, so the row takes the clock's. The readings before and after the call enclose
  // it.
  functions::record(folder, 3.0);
  const Timestamp after = Timestamp::now();

  const TavrixSeries series(folder);
  const frame::Column& floor = series.data().column("floor");
  ASSERT_EQ(series.data().rows(), 3u);
  // The setting applies only from the new row on: the column now exists for the old rows too, but
  // holds no value there.
  EXPECT_FALSE(floor.is_valid(0));
  EXPECT_FALSE(floor.is_valid(1));
  EXPECT_EQ(floor.at(2), 5.0);
  EXPECT_GE(series.data().ds()[2], before.ns);
  EXPECT_LE(series.data().ds()[2], after.ns);
}

TEST(RecordTest, RejectsMalformedBatchesBeforeStoring) {
  testing::TempDir dir;
  const std::string folder = testing::make_series(dir, testing::small_series_settings(), 3);
  EXPECT_THROW(functions::record(folder, std::vector<double>{}, std::vector<Timestamp>{}), std::invalid_argument);
  EXPECT_THROW(functions::record(folder, std::vector<double>{1, 2}, std::vector<Timestamp>{at("2024-03-02 00:00:00")}),
               std::invalid_argument);
  // Neither batch may leave a part behind: the second has one complete pair of value and time, and
  // even that must not be stored.
  EXPECT_EQ(stored_rows(folder), 3u);
}

// A new series goes through three states as record_and_detect sees it:
// young (too little history), first fit, fitted.
TEST(RecordAndDetectTest, LifeOfAYoungSeries) {
  testing::TempDir dir;
  const std::string folder = (dir / "series").string();
  { TavrixSeries(folder, testing::small_series_settings()); }
  const Timestamp start = at("2024-03-01 00:00:00");

  // Sample 12 comes 12 * 5 = 60 minutes after the first and is still refused, so a history of
  // exactly one hour does not suffice.
  for (int i = 0; i <= 12; ++i) {  // up to exactly one hour of history
    try {
      functions::record_and_detect(folder, 10.0, start + i * 5min);
      FAIL() << "sample " << i << " judged";
    } catch (const TavrixException& e) {
      EXPECT_STREQ(e.what(), k_min_period_not_achieved) << "sample " << i;
    }
    // A refused sample must not be noted as a fit, or the series would count as fitted without
    // having a model.
    EXPECT_FALSE(TavrixSeries(folder).is_set("last_fit_time")) << "sample " << i;
  }

  try {
    // At 65 minutes the history is long enough and the fit starts, but the sample that caused it
    // gets no verdict.
    functions::record_and_detect(folder, 10.0, start + 65min);
    FAIL() << "the sample that starts the first fit was judged";
  } catch (const TavrixException& e) {
    EXPECT_STREQ(e.what(), k_model_not_fitted);
  }
  // The model is already in place when the exception arrives, so the next sample can be judged.
  EXPECT_TRUE(TavrixSeries(folder).is_set("best_model_id"));

  functions::record_and_detect(folder, 10.0, start + 70min);  // judged: no exception
  // 13 refused samples, the one that started the fit and the judged one make 15: an exception does
  // not mean that the value was lost.
  EXPECT_EQ(stored_rows(folder), 15u);
}

// A best model whose file is gone costs a refit, not the value: without the
// refit the value would wait for a model that never comes, and so would
// every value after it.
TEST(RecordAndDetectTest, LostBestModelIsRefittedAndTheValueJudged) {
  const struct {
    const char* name;
    int rows;
    const char* message;  // none: judged by the new model
  } cases[] = {
      {"enough data for a refit", 100, nullptr},
      {"too little data for one", 5, k_min_period_not_achieved},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string folder = testing::make_series(dir, testing::small_series_settings(), c.rows);
    const std::string lost = "0b5e7d7c-0000-4000-8000-000000000000";
    {
      // The inner scope ends this object before record_and_detect opens the same folder.
      TavrixSeries series(folder);
      // Nothing was ever saved under this id, so the series names a best model that cannot be
      // loaded.
      series.set_best_model(lost, "iforest");
      series.set("last_fit_time", at("2024-03-01 08:15:00"));
    }
    // Stays empty when an exception prevents a verdict, which keeps "not judged" apart from
    // "judged normal".
    std::optional<bool> verdict;
    try {
      verdict = functions::record_and_detect(folder, 1000.0, at("2024-03-01 09:00:00"));
    } catch (const TavrixException& e) {
      // Where the message is null, any TavrixException fails the test, since a text never equals a
      // null pointer here.
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    const TavrixSeries after(folder);
    EXPECT_EQ(after.data().rows(), static_cast<std::size_t>(c.rows) + 1) << c.name << ": the value is kept";
    // The lost id must be gone even when no refit was possible; otherwise the next value would run
    // into the same missing model.
    EXPECT_NE(after.get("best_model_id"), Value(lost)) << c.name;
    if (c.message == nullptr) {
      ASSERT_TRUE(verdict) << c.name;
      EXPECT_TRUE(*verdict) << c.name << ": 1000 among values of 10 to 21";
      EXPECT_TRUE(after.is_set("best_model_id")) << c.name;
    }
  }
}

TEST(RecordAndDetectTest, ExpectedConditions) {
  const struct {
    const char* name;
    std::function<void(const std::string& folder)> run;
    const char* message;
    std::size_t rows_after;  // of the 100 stored before
  } cases[] = {
      {"new series with the server defaults",
       [](const std::string& folder) {
         // A separate folder beside the prepared one, so the 100 rows counted at the end are not
         // touched by this case.
         const std::string fresh = folder + "-new";
         {
           TavrixSeries(fresh, Record{{"backend", "iforest"},
                                      {"freq", "300s"},
                                      {"min_train_period", "30d"},
                                      {"max_history_period", "900d"},
                                      {"autofit_period", "7d"},
                                      {"sensitivity", 0.1}});
         }
         functions::record_and_detect(fresh, 1.0);
       },
       k_min_period_not_achieved, 100},
      {"detect with an absent model",
       [](const std::string& folder) { functions::detect(folder, "0b5e7d7c-0000-4000-8000-000000000000", 1.0); },
       k_model_not_fitted, 100},
      {"forecast without a model",
       [](const std::string& folder) { functions::forecast(folder); }, k_forecast_unsupported, 100},
      {"forecast with a model",
       [](const std::string& folder) {
         // A model exists by the time the forecast is asked for, so the refusal is not due to a
         // missing one.
         functions::autofit(folder);
         functions::forecast(folder, 5);
       },
       k_forecast_unsupported, 100},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string folder = testing::make_series(dir, testing::small_series_settings(), 100);
    try {
      c.run(folder);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const TavrixException& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    // Checked after the failure: none of these calls may add rows to the prepared series or drop
    // any.
    EXPECT_EQ(stored_rows(folder), c.rows_after) << c.name;
  }
}

}  // namespace
}  // namespace virn
