/*
 * Checks a series object that holds settings and a data table in memory and stores them as two
 * files in one folder. Opening it creates or loads the files; changed settings are written at
 * once, while the tests store rows by calling save_data(). What reached the disk is checked by
 * opening the folder again, by reading a file directly or by comparing inodes. The last tests use
 * forked processes for a killed writer and for two writers that take turns through SeriesLock.
 */
#include "series/tavrix_series.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "feather/feather.hpp"
#include "series/atomic_file.hpp"
#include "series/data_file.hpp"
#include "series/file_names.hpp"
#include "series/held_samples.hpp"
#include "series/series_lock.hpp"
#include "series/settings_codec.hpp"
#include "series/tavrix_exception.hpp"
#include "support/series_rows.hpp"
#include "support/temp_dir.hpp"

namespace virn {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Every write replaces the file by rename, so an unchanged inode means the
// file was not written.
std::optional<ino_t> inode(const std::string& path) {
  // A path that cannot be examined gives nullopt, so a comparison of two results also tells a
  // missing file from an existing one.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// The result of parse() is dereferenced unchecked, so the text must be a valid date-time.
std::int64_t at(const char* text) { return Timestamp::parse(text)->ns; }

// googletest builds a new fixture for each test, so each one starts with its own empty directory.
// The helpers only join path texts and create nothing, which lets a test see what opening a series
// creates by itself.
class TavrixSeriesTest : public ::testing::Test {
 protected:
  std::string folder(const std::string& name = "7") const { return (dir_ / name).string(); }
  std::string config(const std::string& name = "7") const { return file_names::config_path(folder(name)); }
  std::string data(const std::string& name = "7") const { return file_names::data_path(folder(name)); }

  testing::TempDir dir_;
};

TEST_F(TavrixSeriesTest, OpeningANewPathCreatesTheFolderAndAnEmptyDataFileOnly) {
  // Neither "a" nor "a/b" exists yet, so opening has to create the parents as well.
  const std::string path = folder("a/b/7");
  TavrixSeries series(path);
  EXPECT_EQ(series.datafolder(), path);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(file_names::config_path(path)));
  EXPECT_TRUE(series.settings().empty());
  EXPECT_TRUE(series.get("backend").is_none());

  // Read from the file and not from the object, to show that the empty table was really stored.
  const frame::Frame stored = data_file::read(file_names::data_path(path));
  EXPECT_EQ(stored.column_names(), (Names{"ds", "y"}));
  EXPECT_EQ(stored.rows(), 0U);
}

TEST_F(TavrixSeriesTest, OpeningAnExistingSeriesWithoutSettingsWritesNothing) {
  // The temporary object is gone at the end of the statement; it only leaves a folder with both
  // files for the next opening.
  TavrixSeries(folder(), Record{{"backend", "iforest"}});
  const auto config_inode = inode(config());
  const auto data_inode = inode(data());
  TavrixSeries series(folder());
  EXPECT_EQ(series.get("backend"), Value("iforest"));
  EXPECT_EQ(inode(config()), config_inode);
  EXPECT_EQ(inode(data()), data_inode);
}

TEST_F(TavrixSeriesTest, GivenSettingsOverlayTheStoredOnesAndAreWrittenWhenTheyChangeTheFile) {
  TavrixSeries(folder(), Record{{"a", 1}, {"b", 2}});
  const auto before = inode(config());
  // The overlay gives the same map as the stored one, so nothing is written. In the next step 2.0
  // replaces the integer 2: the same number, but Value compares kinds too, so the file is
  // rewritten.
  TavrixSeries(folder(), Record{{"b", 2}});
  EXPECT_EQ(inode(config()), before) << "equal values leave the file alone";
  TavrixSeries(folder(), Record{{"b", 2.0}});
  EXPECT_NE(inode(config()), before) << "a value of another kind is a change";
  EXPECT_EQ(settings_codec::read_file(config()).get("b"), Value(2.0));

  // A folder without a settings file gets one even for settings it would hold.
  fs::remove(config());
  TavrixSeries(folder(), Record{{"a", 1}, {"b", 2.0}});
  EXPECT_TRUE(fs::exists(config()));

  TavrixSeries series(folder(), Record{{"b", 3.5}, {"c", "new"}});
  // b keeps its place with its new value, c is added at the end and a stays although it was not
  // given; the comparison depends on this order.
  const Record want{{"a", 1}, {"b", 3.5}, {"c", "new"}};
  EXPECT_EQ(series.settings(), want);
  EXPECT_EQ(settings_codec::read_file(config()), want);
}

TEST_F(TavrixSeriesTest, FloorAndCapSettingsShapeANewTable) {
  struct Case {
    Record settings;
    Names columns;
  };
  // floor comes before cap whichever was set first. A zero or none setting adds no column, so
  // floor 0 with cap 10 gives ds, y, cap.
  const Case cases[] = {
      {Record{{"floor", 5}, {"cap", 10.0}}, {"ds", "y", "floor", "cap"}},
      {Record{{"cap", 10}, {"floor", 5}}, {"ds", "y", "floor", "cap"}},
      {Record{{"floor", 0}, {"cap", 10}}, {"ds", "y", "cap"}},
      {Record{{"floor", 0.0}, {"cap", Value()}}, {"ds", "y"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs a folder of its own, because the settings shape the table only when it is
    // first created.
    const std::string name = "s" + std::to_string(n++);
    TavrixSeries series(folder(name), c.settings);
    EXPECT_EQ(series.data().column_names(), c.columns) << name;
    EXPECT_EQ(data_file::read(data(name)).column_names(), c.columns) << name;
  }
}

TEST_F(TavrixSeriesTest, SetWritesAtOnceAndReservesUnderscoreNames) {
  TavrixSeries first(folder());
  first.set("best_model_id", "0f8fad5b-d9cb-469f-a165-70867728950e");
  first.set("last_fit_time", Timestamp{at("2024-01-01 12:00:00")});
  EXPECT_TRUE(first.is_set("best_model_id"));
  EXPECT_FALSE(first.is_set("absent"));

  // Opened after both calls and loaded from the folder, so equal settings prove that set() had
  // already written them.
  TavrixSeries second(folder());
  EXPECT_EQ(second.settings(), first.settings());
  EXPECT_THROW(first.set("_data", 1), std::invalid_argument);
  EXPECT_FALSE(first.settings().contains("_data"));

  // A write through an object opened earlier puts its own older map back.
  second.set("best_model_id", "other");
  first.set("sensitivity", 0.1);
  EXPECT_EQ(TavrixSeries(folder()).get("best_model_id"), first.get("best_model_id"));
}

TEST_F(TavrixSeriesTest, ModelStateAndBatchesRewriteTheFileOnlyWhenTheyChangeIt) {
  TavrixSeries series(folder(), Record{{"backend", "iforest"}});
  const Value fitted_at = Timestamp{at("2024-01-01 12:00:00")};
  series.set("last_fit_time", fitted_at);
  series.set_best_model("m1", "iforest");
  // The order is that of the calls, with the model id and its backend added by the single
  // set_best_model() call.
  EXPECT_EQ(settings_codec::read_file(config()), (Record{{"backend", "iforest"},
                                                         {"last_fit_time", fitted_at},
                                                         {"best_model_id", "m1"},
                                                         {"best_model_backend", "iforest"}}));

  // The valid key stands before the reserved one, so the check after this shows that the names are
  // vetted before the first value is stored.
  EXPECT_THROW(series.set(Record{{"sensitivity", 0.1}, {"_data", 1}}), std::invalid_argument);
  EXPECT_FALSE(series.settings().contains("sensitivity")) << "a refused batch stores nothing";

  // All three model entries go, the time of the last fit among them, while the backend setting
  // stays.
  series.clear_models();
  EXPECT_EQ(settings_codec::read_file(config()), (Record{{"backend", "iforest"}}));
  const auto cleared = inode(config());
  series.clear_models();
  series.erase("last_fit_time");
  EXPECT_EQ(inode(config()), cleared) << "nothing to forget, nothing written";
}

TEST_F(TavrixSeriesTest, DataRoundTripsThroughTheFile) {
  TavrixSeries series(folder());
  // The new series has only ds and y, so appending these rows also has to add the floor column.
  // They include a missing cell, a NaN, a repeated time and an earlier time with a single
  // nanosecond, all of which must survive the file.
  frame::Frame added({"y", "floor"});
  added.append_row(at("2024-01-01 00:00:00"), {{"y", 1.5}});
  added.append_row(at("2024-01-01 00:00:00"), {{"y", std::numeric_limits<double>::quiet_NaN()}, {"floor", 5.0}});
  added.append_row(at("2023-12-31 23:55:00.000000001"), {{"y", -2.0}, {"floor", 5.0}});
  series.append_rows(added);
  series.save_data();

  const TavrixSeries reopened(folder());
  EXPECT_EQ(reopened.data().column_names(), (Names{"ds", "y", "floor"}));
  EXPECT_EQ(reopened.data(), series.data());
}

TEST_F(TavrixSeriesTest, LatestTimeAndHeldSamplesDoNotDependOnStorageOrder) {
  // Rows out of time order, as a clock set back or an older -t leaves them,
  // one time twice with two values, a NaN and a row without a time.
  TavrixSeries series(folder());
  // Without rows there is no latest time, and nullopt says so.
  EXPECT_EQ(series.latest_sample_time(), std::nullopt);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The latest time, 02:55, is in the second of six rows and the last row has no time at all, so
  // taking the last row or the last time stored would give a wrong answer.
  testing::append_row(series, at("2024-01-01 02:30:00"), {{"y", 1.0}});
  testing::append_row(series, at("2024-01-01 02:55:00"), {{"y", 2.0}});
  testing::append_row(series, at("2024-01-01 02:30:00"), {{"y", 3.0}});
  testing::append_row(series, at("2024-01-01 02:40:00"), {{"y", nan}});
  testing::append_row(series, at("2024-01-01 02:45:00"), {{"y", 0.0}});
  testing::append_row(series, std::nullopt, {{"y", 4.0}});
  EXPECT_EQ(series.latest_sample_time(), at("2024-01-01 02:55:00"));

  // A sample is held only as a pair of time and value: 2.0 is held at 02:55 but not at 02:30,
  // where 1.0 and 3.0 are. NaN matches the stored NaN and -0.0 the stored 0.0. With six decimals
  // 2.0000003 becomes 2.000000 and matches 2.0, while 2.001 stays different.
  const struct {
    const char* time;
    double y;
    bool held;
  } cases[] = {
      {"2024-01-01 02:30:00", 1.0, true},  {"2024-01-01 02:30:00", 3.0, true},
      {"2024-01-01 02:30:00", 2.0, false}, {"2024-01-01 02:55:00", 2.0, true},
      {"2024-01-01 02:40:00", nan, true},  {"2024-01-01 02:40:00", 0.0, false},
      {"2024-01-01 02:45:00", -0.0, true}, {"2024-01-01 02:50:00", 2.0, false},
      // The state's text against the stored number: six decimals.
      {"2024-01-01 02:55:00", 2.0000003, true}, {"2024-01-01 02:55:00", 2.001, false},
  };
  HeldSamples held(series.data());
  for (const auto& c : cases) {
    EXPECT_EQ(series.holds(at(c.time), c.y), c.held) << c.time << " " << c.y;
    // insert() has to answer the opposite of holds(): true for a pair that is new. The new pairs
    // in the table do not come up again in later cases, so running them through one HeldSamples
    // does not change later answers.
    EXPECT_EQ(held.insert(at(c.time), c.y), !c.held) << c.time << " " << c.y;
  }
}

TEST_F(TavrixSeriesTest, ReadsIntegerFloorColumnsAsDoubles) {
  // The folder and its data file are made by hand before the series is opened, since opening an
  // empty folder would create a table of its own.
  fs::create_directories(folder());
  feather::Table table;
  table.columns.push_back({"ds", feather::ColumnType::timestamp_ns, {at("2024-01-01 00:00:00"), 1}, {}, {}});
  table.columns.push_back({"y", feather::ColumnType::float64, {}, {1.0, 2.0}, {}});
  // The last list is the validity: the 0 in the first row is marked missing and must not be read
  // as a floor of zero, while the 5 in the second becomes 5.0.
  table.columns.push_back({"floor", feather::ColumnType::int64, {0, 5}, {}, {0, 1}});
  feather::write_file(data(), table);

  const TavrixSeries series(folder());
  ASSERT_EQ(series.data().column_names(), (Names{"ds", "y", "floor"}));
  EXPECT_FALSE(series.data().column("floor").is_valid(0));
  EXPECT_EQ(series.data().column("floor").at(1), 5.0);
}

TEST_F(TavrixSeriesTest, UnreadableFilesFailTheOpeningAndStayAsTheyAre) {
  struct Case {
    std::string file;
    std::string content;
  };
  const Case cases[] = {
      {"config", "{\"backend\": "},
      {"config", "[]"},
      {"data", "not a feather file"},
      {"data", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "bad" + std::to_string(n++);
    // Creates a proper series first, so that afterwards exactly one of its files is broken.
    TavrixSeries{folder(name)};
    const std::string path = folder(name) + "/" + c.file;
    write_file_atomically(path, c.content);
    try {
      // The settings given here would normally be written to the config file. The comparison of
      // the content below shows that a failed opening does not write them over the broken file.
      TavrixSeries series(folder(name), Record{{"backend", "iforest"}});
      ADD_FAILURE() << "opened with " << c.file << " = " << c.content;
    } catch (const TavrixException& e) {
      // This handler stands before the general one, so that a TavrixException is reported here
      // even though its message might name the path as well.
      ADD_FAILURE() << "a broken file is no expected condition: " << e.what();
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    std::ifstream in(path);
    // The extra parentheses around the first iterator keep the line from being read as the
    // declaration of a function.
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, c.content) << path;
  }
}

TEST_F(TavrixSeriesTest, MovingRenamesTheFolderAndKeepsThePathOnFailure) {
  TavrixSeries series(folder(), Record{{"backend", "iforest"}});
  // Compared after the move: the same inode under the new folder shows that the data file was
  // moved with it and not copied.
  const auto data_inode = inode(data());
  series.set_datafolder(folder("8"));
  EXPECT_EQ(series.datafolder(), folder("8"));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(inode(data("8")), data_inode);

  // The parent folders of the new path do not exist, and a move does not create them.
  EXPECT_THROW(series.set_datafolder(folder("missing/parent/9")), std::runtime_error);
  EXPECT_EQ(series.datafolder(), folder("8"));
  // A write after the failed move shows that the object still works on folder 8 and not just that
  // it reports that path.
  series.set("freq", "300s");
  EXPECT_EQ(settings_codec::read_file(config("8")).get("freq"), Value("300s"));
}

TEST_F(TavrixSeriesTest, WriterKilledBeforeTheRenameLeavesAReadableSeries) {
  {
    // The first row is stored and this object is gone before the fork, so the child's failed write
    // has a complete file to leave intact.
    TavrixSeries series(folder());
    testing::append_row(series, at("2024-01-01 00:00:00"), {{"y", 1.0}});
    series.save_data();
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TavrixSeries series(folder());
    testing::append_row(series, at("2024-01-01 00:05:00"), {{"y", 2.0}});
    // The buffer holds the whole table with both rows, but only its first half reaches the
    // temporary file before the kill, so the data file still has the old table.
    const auto bytes = feather::write_buffer(data_file::to_feather(series.data()));
    AtomicFile file(data());
    file.write(std::span(bytes).first(bytes.size() / 2));
    raise(SIGKILL);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // One row means that the old table was read, and that whatever the killed child left in the
  // folder does not hinder the opening.
  EXPECT_EQ(TavrixSeries(folder()).data().rows(), 1U);
}

TEST_F(TavrixSeriesTest, TwoProcessesAppendingUnderTheLockLoseNoRow) {
  // The braces matter: with parentheses this statement would declare a local function named folder
  // instead of opening a series.
  TavrixSeries{folder()};
  constexpr int k_rows = 40;
  auto append_rows = [&](int offset) {
    for (int i = 0; i < k_rows; ++i) {
      // The lock is taken before the series is opened, because the table is loaded on opening and
      // saved as a whole. If both processes loaded 5 rows and each saved 6, one row would be lost.
      // Declared first, the lock is also destroyed last, after the series.
      SeriesLock lock(folder());
      TavrixSeries series(folder());
      // The offsets 0 and 1000 keep the times of the two processes apart: 0 to 39 and 1000 to 1039
      // ns after midnight.
      testing::append_row(series, at("2024-01-01 00:00:00") + offset + i, {{"y", 1.0 * i}});
      series.save_data();
    }
  };
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // An exception must not leave this block, or the child would unwind into the copied test
    // runner; status 1 reports it to the parent instead.
    try {
      append_rows(1000);
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  append_rows(0);
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // 40 rows from each process make 80; fewer would mean that one of them saved over a row of the
  // other.
  EXPECT_EQ(TavrixSeries(folder()).data().rows(), 2U * k_rows);
}

}  // namespace
}  // namespace virn
