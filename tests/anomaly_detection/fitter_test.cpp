/*
 * Checks how stored samples become the input of a fit, and what a fit leaves in the series folder.
 * The first tests build small frames from time and value rows, pass them to the fitter's preparing
 * and checking functions, and compare the results row by row. The later ones write a real series
 * folder, change settings by reopening it, call functions::fit on the folder path, and reopen the
 * folder to see what reached the disk. Those folders are temporary and not shared, so no case sees
 * another's changes.
 */
#include "anomaly_detection/fitter.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "anomaly_detection/fit_error.hpp"
#include "anomaly_detection/functions.hpp"
#include "engine_fixture.hpp"
#include "series/tavrix_exception.hpp"

namespace virn {
namespace {

using namespace std::chrono_literals;
using testing::at;

// Times stay text so that a mismatch prints a readable time instead of nanoseconds.
struct Row {
  std::string ds;
  double y;
};

// Appends the rows exactly as listed, unsorted and with repeated times, because several tests
// depend on storage order.
frame::Frame table_of(const std::vector<Row>& rows) {
  frame::Frame f({"y"});
  for (const Row& r : rows) f.append_row(at(r.ds).ns, {{"y", r.y}});
  return f;
}

// The way back from table_of. It relies on to_text() giving the same form that at() parses, so
// expected times can be written as plain literals.
std::vector<Row> rows_of(const frame::Frame& f) {
  std::vector<Row> out;
  for (std::size_t i = 0; i < f.rows(); ++i) out.push_back({Timestamp{f.ds()[i]}.to_text(), f.column("y").values[i]});
  return out;
}

// In the first case the grid runs 10:00, 10:05, 10:10, 10:15. No sample exists yet at 10:00, so
// that point is dropped; 10:05 and 10:10 both take 2 from the sample of 10:04; 10:15 lies past the
// last sample. In the 7h case the points are 00:00, 07:00, 14:00, 21:00, then 04:00 of the next
// day. Only 04:00 falls between 23:00 and 06:00, while a grid restarted at the second midnight
// would have given 00:00.
TEST(RecomposeTest, LaysSamplesOnTheGridFromMidnight) {
  const struct {
    const char* name;
    Duration step;
    std::vector<Row> stored;
    std::vector<Row> prepared;
  } cases[] = {
      {"grid point before every sample is dropped, last sample after the last point",
       300s,
       {{"2024-03-01 10:02:00", 1}, {"2024-03-01 10:04:00", 2}, {"2024-03-01 10:13:00", 3}},
       {{"2024-03-01 10:05:00", 2}, {"2024-03-01 10:10:00", 2}}},
      {"a sample on a grid point gives it its value",
       300s,
       {{"2024-03-01 10:00:00", 1}, {"2024-03-01 10:05:00", 2}, {"2024-03-01 10:07:00", 3}},
       {{"2024-03-01 10:00:00", 1}, {"2024-03-01 10:05:00", 2}}},
      {"of equal times the later appended wins, and storage order is sorted",
       300s,
       {{"2024-03-01 10:05:00", 7}, {"2024-03-01 10:00:00", 1}, {"2024-03-01 10:05:00", 8}},
       {{"2024-03-01 10:00:00", 1}, {"2024-03-01 10:05:00", 8}}},
      {"a gap of days carries the last value forward",
       12h,
       {{"2024-03-01 13:00:00", 1}, {"2024-03-03 01:00:00", 2}},
       {{"2024-03-02 00:00:00", 1}, {"2024-03-02 12:00:00", 1}, {"2024-03-03 00:00:00", 1}}},
      {"a step that does not divide the day restarts at the first day's midnight",
       7h,
       {{"2024-03-01 23:00:00", 1}, {"2024-03-02 06:00:00", 2}},
       {{"2024-03-02 04:00:00", 1}}},
  };
  for (const auto& c : cases) {
    const frame::Frame prepared = fitter::_recompose_data(table_of(c.stored), c.step);
    const std::vector<Row>& expected = c.prepared;
    const std::vector<Row> got = rows_of(prepared);
    // Stops here on a size mismatch, since the loop below indexes both vectors by the same i.
    ASSERT_EQ(got.size(), expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ds, expected[i].ds) << c.name << " row " << i;
      // Exact comparison works because grid values are carried over from samples, not computed
      // between them.
      EXPECT_EQ(got[i].y, expected[i].y) << c.name << " row " << i;
    }
  }
}

TEST(RecomposeTest, CarriesFloorAndCapAndRejectsZeroStep) {
  frame::Frame stored({"y", "floor"});
  stored.append_row(at("2024-03-01 00:00:00").ns, {{"y", 1.0}, {"floor", 0.5}});
  stored.append_row(at("2024-03-01 00:10:00").ns, {{"y", 2.0}, {"floor", 0.5}});
  const frame::Frame prepared = fitter::_recompose_data(stored, 300s);
  EXPECT_EQ(prepared.column_names(), (std::vector<std::string>{"ds", "y", "floor"}));
  // Both samples lie on grid points, so the ten minutes give 00:00, 00:05 and 00:10 with both ends
  // included.
  EXPECT_EQ(prepared.rows(), 3u);
  // No sample was stored at 00:05, so the floor there has to be filled in just as y is.
  EXPECT_EQ(prepared.column("floor").values[1], 0.5);
  // A step of zero would never advance along the grid, so it has to be refused.
  EXPECT_THROW(fitter::_recompose_data(stored, 0s), std::invalid_argument);
}

// The first 10:05 row is removed rather than overwritten in place, which leaves 10:02 first and
// the later 10:05 with its value 8 second.
TEST(RecordedRowsTest, KeepsEachTimesLastRowWhereItCameAndDropsRowsWithoutAValue) {
  frame::Frame stored = table_of({{"2024-03-01 10:05:00", 7}, {"2024-03-01 10:02:00", 1}, {"2024-03-01 10:05:00", 8}});
  // A row with a time but no y. It is also the latest row, so it would show up as a third result
  // if it were kept.
  stored.append_row(at("2024-03-01 10:09:00").ns, {});
  const std::vector<Row> got = rows_of(fitter::_recorded_rows(stored));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ds, "2024-03-01 10:02:00");
  EXPECT_EQ(got[0].y, 1);
  EXPECT_EQ(got[1].ds, "2024-03-01 10:05:00");
  EXPECT_EQ(got[1].y, 8);
  // No rows at all is an error, not an empty result.
  EXPECT_THROW(fitter::_recorded_rows(frame::Frame({"y"})), std::invalid_argument);
}

// The span is the last stored row's time minus the first one's, whatever lies between. In the
// third case that is one day although the data reach over 60, and in the last case it is negative,
// so both fail against 30 days.
TEST(PeriodTest, FirstToLastInStorageOrderStrictlyLonger) {
  const struct {
    std::vector<Row> stored;
    bool passes;
  } cases[] = {
      {{{"2024-03-01 00:00:00", 1}, {"2024-03-31 00:00:00", 1}}, false},  // exactly 30 days
      {{{"2024-03-01 00:00:00", 1}, {"2024-03-31 00:00:01", 1}}, true},
      // earliest and latest are 60 days apart, but the last row is not the latest
      {{{"2024-03-01 00:00:00", 1}, {"2024-04-30 00:00:00", 1}, {"2024-03-02 00:00:00", 1}}, false},
      {{{"2024-04-30 00:00:00", 1}, {"2024-03-01 00:00:00", 1}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitter::_validate_min_period(table_of(c.stored), 30 * 24h), c.passes) << c.stored.front().ds;
  }
  // Without rows there is no first or last time to subtract.
  EXPECT_THROW(fitter::_validate_min_period(frame::Frame({"y"}), 24h), std::invalid_argument);
}

// Asynchronous modules report an interval of 0: their samples are laid on
// their median spacing instead of failing every fit.
TEST(FitTest, SeriesWithoutIntervalFitsOnItsMedianSpacing) {
  testing::TempDir dir;
  // The 100 samples at 5-minute steps span 99 * 5 = 495 minutes, or 8h15m, well over the 1h
  // minimum, so the interval is the only obstacle to this fit.
  const std::string folder = testing::make_series(dir, testing::small_series_settings(), 100);
  { TavrixSeries(folder, Record{{"freq", "0s"}}); }
  const FitResult fitted = functions::fit(folder);
  EXPECT_FALSE(fitted.model_id.empty());
}

// Each row: settings changed from a fittable series, what fit must throw, and
// whether last_fit_time must have been written by then.
TEST(FitTest, FailuresAndWhatTheyLeave) {
  // The flag splits the cases by when they fail. Missing or unreadable periods and too short a
  // span stop the fit before the attempt is recorded; backend and sensitivity problems come after
  // it, so last_fit_time is already stored. The "10h" case fails because 100 samples span only
  // 8h15m.
  const struct {
    const char* name;
    Record changes;
    const char* tavrix_message;  // null: a general failure
    bool writes_last_fit_time;
  } cases[] = {
      {"min_train_period unset", {{"min_train_period", Value()}}, k_min_train_period_unset, false},
      {"min_train_period empty", {{"min_train_period", ""}}, k_min_train_period_unset, false},
      {"freq unset", {{"freq", Value()}}, k_freq_unset, false},
      {"span not longer than min_train_period", {{"min_train_period", "10h"}}, k_min_period_not_achieved, false},
      {"bad duration", {{"min_train_period", "1 hour"}}, nullptr, false},
      {"backend in other case", {{"backend", "IForest"}}, nullptr, true},
      {"backend with a trailing blank", {{"backend", "iforest "}}, nullptr, true},
      {"backend unset", {{"backend", Value()}}, nullptr, true},
      {"prophet without sensitivity", {{"backend", "prophet"}, {"sensitivity", Value()}}, nullptr, true},
      {"sensitivity unset", {{"sensitivity", Value()}}, nullptr, true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    // Built anew for each case, because the changed settings are stored in the folder and would
    // carry over to the next one.
    const std::string folder = testing::make_series(dir, testing::small_series_settings(), 100);
    { TavrixSeries(folder, c.changes); }
    // The general handler stands last so that it receives only what the two specific types leave
    // over. Each handler then checks that its type suits the case.
    try {
      functions::fit(folder);
      // Records the failure without leaving the test, so the folder checks below and the remaining
      // cases still run.
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const TavrixException& e) {
      EXPECT_TRUE(c.tavrix_message != nullptr) << c.name << ": unexpected TavrixException " << e.what();
      if (c.tavrix_message) {
        EXPECT_STREQ(e.what(), c.tavrix_message) << c.name;
      }
    } catch (const FitError& e) {
      // Once the attempt is recorded, a failure says so by its type.
      EXPECT_TRUE(c.writes_last_fit_time) << c.name << ": FitError " << e.what();
      EXPECT_EQ(c.tavrix_message, nullptr) << c.name << ": FitError " << e.what();
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.writes_last_fit_time) << c.name << ": general failure " << e.what();
      EXPECT_EQ(c.tavrix_message, nullptr) << c.name << ": general failure " << e.what();
    }
    // Reopened from the folder, so the check sees what was stored and not what the fit held in
    // memory.
    TavrixSeries after(folder);
    EXPECT_EQ(after.is_set("last_fit_time"), c.writes_last_fit_time) << c.name;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      // A failed fit must leave no model file, even where it did write last_fit_time.
      EXPECT_FALSE(entry.path().filename().string().starts_with("model-")) << c.name;
    }
  }
}

TEST(FitTest, SavesANewModelAndLeavesTheBestModelAlone) {
  testing::TempDir dir;
  Record settings = testing::small_series_settings();
  // An id that belongs to no model here, so any change to it by the fit would show.
  settings.set("best_model_id", "kept");
  const std::string folder = testing::make_series(dir, settings, 100);

  // The time is passed in, so the stored last_fit_time can be compared exactly.
  const FitResult result = functions::fit(folder, at("2024-03-05 00:00:00"));
  EXPECT_FALSE(result.rmse.has_value());
  // The file name is the id behind the same prefix that the failure test searches for.
  EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/model-" + result.model_id));

  const TavrixSeries after(folder);
  EXPECT_EQ(after.get("best_model_id"), Value("kept"));
  EXPECT_EQ(after.get("last_fit_time"), Value(at("2024-03-05 00:00:00")));
}

}  // namespace
}  // namespace virn
