// Drives the built virn-series binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "anomaly_detection/functions.hpp"
#include "tool_fixture.hpp"

namespace virn {
namespace {

// The whole output is compared, so the order of the sections and the spelling of each value are
// fixed here. "last ds" is the row stored last, not the latest time: the table that
// make_series("7") builds also holds 00:05:00.25, yet its third row, 00:02:00, is the one
// reported.
TEST_F(VirnSeriesToolTest, ShowPrintsSettingsAndADataSummary) {
  const std::string folder = make_series("7");
  const Result r = run("show " + folder);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "folder: " + folder +
                       "\n"
                       "settings:\n"
                       "  backend = \"iforest\"\n"
                       "  sensitivity = 0.1\n"
                       "  last_fit_time = {\"$timestamp\":\"2024-01-02 03:04:05.5\"}\n"
                       "data:\n"
                       "  rows: 3\n"
                       "  first ds: 2024-01-01 00:00:00\n"
                       "  last ds: 2024-01-01 00:02:00\n"
                       "  columns: ds y\n");

  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // tool starts. The section is left out when nothing was set aside, which is why the exact
  // comparison above has to come first.
  std::ofstream(folder + "/data.corrupt-20240105T101112") << "rotten";
  EXPECT_THAT(run("show " + folder).out, ::testing::EndsWith("  columns: ds y\n"
                                                            "set aside:\n"
                                                            "  data.corrupt-20240105T101112\n"));
}

// Export and import have to be inverses of each other. Rows keep their stored order even where
// times run backwards, fractions of a second survive, and a missing y is an empty field after the
// comma.
TEST_F(VirnSeriesToolTest, ExportWritesCsvThatImportReadsBack) {
  const std::string folder = make_series("7");
  const Result exported = run("export " + folder);
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out,
            "ds,y\n"
            "2024-01-01 00:00:00,1.0\n"
            "2024-01-01 00:05:00.25,0.1\n"
            "2024-01-01 00:02:00,\n");

  const std::string other = (dir_ / "8").string();
  // Opens the folder through the store and drops the object again before the tool runs. The braces
  // matter: with parentheses the statement would be parsed as declaring a variable named other.
  TavrixSeries{other};
  const std::string csv = write("in.csv", exported.out);
  const Result imported = run("import " + other + " " + csv);
  ASSERT_EQ(imported.status, 0) << imported.err;
  // Both folders are opened afresh, so the comparison covers what the import stored and not some
  // table still in memory.
  EXPECT_EQ(TavrixSeries(other).data(), TavrixSeries(folder).data());
  // Import writes the data table alone, so no settings file may appear beside it.
  EXPECT_FALSE(std::filesystem::exists(file_names::config_path(other)));

  // Import replaces, it does not append; "-" reads standard input.
  const Result replaced = run("import " + other + " - < " + write("one.csv", "ds,y\n2025-06-01 12:00:00,7.5\n"));
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  // One row must be left. An import that appended would give four, the three from before and this
  // one.
  EXPECT_EQ(run("export " + other).out, "ds,y\n2025-06-01 12:00:00,7.5\n");
}

// Each case must fail with status 1, a telling message and an untouched series. The inode is
// compared as well as the contents, since replacing the data file with an identical copy would
// leave the contents equal.
TEST_F(VirnSeriesToolTest, BadInputExitsWithOneAndWritesNothing) {
  const std::string folder = make_series("7");
  const std::string data = file_names::data_path(folder);
  const auto data_inode = inode(data);
  const auto before = snapshot(folder);
  // The message part is searched for anywhere in standard error, so the usage text printed after a
  // usage error does not disturb the match.
  struct Case {
    std::string args;
    std::string message_part;
  };
  const Case cases[] = {
      {"", "no command"},
      {"frobnicate " + folder, "unknown command"},
      {"show", "wrong number of arguments"},
      {"import " + folder, "wrong number of arguments"},
      {"show " + folder + "/absent", "no series folder"},
      {"export " + (dir_ / "stdout").string(), "no series folder"},
      {"import " + folder + " " + folder + "/absent.csv", "no CSV file"},
      {"import " + folder + " " + write("bad_time.csv", "ds,y\n2024-01-01 00:00:00,1\nyesterday,2\n"),
       "bad_time.csv: line 3: \"yesterday\" is not a date-time"},
      {"import " + folder + " " + write("bad_value.csv", "ds,y\n2024-01-01 00:00:00,one\n"), "\"one\" is not a number"},
      {"import " + folder + " " + write("columns.csv", "ds,y,cap\n2024-01-01 00:00:00,1,2\n"),
       "the CSV has the columns ds,y,cap, the series has ds,y"},
      {"import " + folder + "/data " + write("ok1.csv", "ds,y\n"), "no series folder"},
      {"status " + folder + "/absent", "no model directory"},
      {"status --fast " + folder, "unknown option"},
      {"plot " + folder + "/absent", "no series folder"},
      {"plot " + (dir_ / "empty").string(), "no data file"},
      {"plot --days 0 " + folder, "not a positive number of days"},
      {"plot -o " + folder + "/picture.svg " + folder, "into the series folder"},
      {"explain", "explain takes FOLDER"},
      {"explain " + folder + "/absent", "no series folder"},
      {"explain " + folder + " yesterday", "is not a time"},
      {"explain " + folder + " '2024-01-05 00:00:00'", "no row stored at 2024-01-05 00:00:00"},
      {"explain " + folder, "the series has no model yet"},
  };
  // The cases hold just the path of this folder, so it is enough to create it before the loop runs
  // them.
  std::filesystem::create_directory(dir_ / "empty");
  for (const auto& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find(c.message_part), std::string::npos) << c.args << "\n" << r.err;
    // A failing command must leave standard output empty, so that redirected output never holds
    // half a result.
    EXPECT_TRUE(r.out.empty()) << c.args;
  }
  EXPECT_EQ(inode(data), data_inode);
  EXPECT_EQ(snapshot(folder), before);
  // Plotting a folder without data must not leave a lock or any other file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "empty"));

  // A folder that holds files but no data file may be a series that lost its
  // data: it is reported, not turned into a series.
  const std::string lost = (dir_ / "lost").string();
  std::filesystem::create_directory(lost);
  write("lost/config", "{}\n");
  // The CSV has a y column and so passes the column check. The refusal comes from the config file,
  // which shows that the folder has been in use.
  const Result r = run("import " + lost + " " + write("ok.csv", "ds,y\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no data file"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(file_names::data_path(lost))) << "nothing is created";

  // A CSV without y cannot start a series; the folder is not created.
  const std::string absent = (dir_ / "absent").string();
  // The columns are checked before the series lock is taken. Taking the lock is what creates a
  // missing folder, so the other order would leave an empty one behind.
  EXPECT_EQ(run("import " + absent + " " + write("no_y.csv", "ds,cap\n")).status, 1);
  EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST_F(VirnSeriesToolTest, ImportIntoAMissingOrEmptyFolderMakesASeries) {
  const std::string csv = write("in.csv", "ds,y\n2024-01-01 00:00:00,1.5\n2024-01-01 00:05:00,\n");
  const std::string empty = (dir_ / "empty").string();
  std::filesystem::create_directory(empty);
  // The first folder lacks its parents too, the second exists but is empty. Both must end up as
  // the same kind of series.
  for (const std::string& folder : {(dir_ / "models" / "deep" / "9").string(), empty}) {
    const Result imported = run("import " + folder + " " + csv);
    ASSERT_EQ(imported.status, 0) << imported.err;
    // The bytes can be compared directly because the input is already written the way export
    // writes it: 1.5 with its fraction and the missing value as an empty field.
    EXPECT_EQ(run("export " + folder).out, slurp(csv));
    EXPECT_THAT(run("show " + folder).out, ::testing::HasSubstr("data:\n  rows: 2\n"));
    // The store opens it as a series of its own, with no settings yet.
    const TavrixSeries series(folder);
    EXPECT_EQ(series.data().rows(), 2U);
    EXPECT_TRUE(series.settings().empty());
  }
}

TEST_F(VirnSeriesToolTest, HelpAndUsageTextsEndWithANewline) {
  // Help is looked for among all arguments before the command is, so "show --help" succeeds
  // although show lacks its folder.
  for (const std::string args : {"--help", "-h", "help", "show --help", "plot -h", "status --help"}) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_THAT(r.out, ::testing::StartsWith("usage: virn-series")) << args;
    EXPECT_THAT(r.out, ::testing::EndsWith("\n")) << args;
    for (const char* command : {"show", "export", "import", "status", "plot"}) {
      EXPECT_THAT(r.out, ::testing::HasSubstr(std::string("virn-series ") + command)) << args;
      EXPECT_THAT(r.out, ::testing::HasSubstr("virn-series explain")) << args;
    }
  }
  // Usage errors print the message and then the usage text, whose last line is the --help one.
  for (const std::string args : {"", "frobnicate", "status", "plot", "plot --days x ."}) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_THAT(r.err, ::testing::EndsWith("virn-series --help\n")) << args;
  }
}

// The context backend's reasons for a stored row, recomputed from the model
// and the rows before it: the last row without TIME, any row with it.
TEST_F(VirnSeriesToolTest, ExplainPrintsTheVerdictAndItsReasons) {
  const std::string folder = (dir_ / "ctx").string();
  // The sizes make exactly one fit due: 600 rows at 300 s span about 50 hours, more than the 2
  // days needed, and the refit period of 365 days lies far beyond the test.
  TavrixSeries series(folder, Record{{"backend", "context"}, {"freq", "300s"}, {"min_train_period", "2d"},
                                     {"autofit_period", "365d"}, {"sensitivity", 0.1}});
  std::vector<double> values;
  std::vector<Timestamp> times;
  // Times count nanoseconds, so this step is 300 seconds.
  const std::int64_t start = at("2024-03-04 00:00:00"), step = 300'000'000'000LL;
  for (int i = 0; i < 600; ++i) {
    // 7919 leaves 2 when divided by 13, so the values walk through 50.0, 50.2, 50.4 and so on,
    // repeat after 13 rows and stay within 50.0 to 51.2.
    values.push_back(50 + ((i * 7919) % 13) * 0.1);
    times.push_back(Timestamp{start + i * step});
  }
  functions::record(series, values, times);
  // Without a fitted model the explain calls below would fail for another reason than the one
  // under test.
  ASSERT_TRUE(series.is_set("best_model_id"));
  // Row 600 lies 50 hours after the start, at 2024-03-06 02:00:00, and 50.6 is inside the usual
  // range. Row 601 follows five minutes later with 90.0, far outside it.
  EXPECT_TRUE(functions::record_and_judge(series, 50.6, Timestamp{start + 600 * step}).anomalous == false);
  EXPECT_TRUE(functions::record_and_judge(series, 90.0, Timestamp{start + 601 * step}).anomalous);

  const Result last = run("explain " + folder);
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_THAT(last.out, ::testing::HasSubstr("value     90.0\n"));
  EXPECT_THAT(last.out, ::testing::HasSubstr("(context)"));
  EXPECT_THAT(last.out, ::testing::HasSubstr("threshold 4.0"));
  EXPECT_THAT(last.out, ::testing::HasSubstr("from      the value outside its band\n"));
  EXPECT_THAT(last.out, ::testing::HasSubstr("verdict   anomalous\n"));
  // This asks for row 600, which must still read as normal although the outlier is now stored
  // after it. The quotes keep the date and the time together as one argument.
  const Result earlier = run("explain " + folder + " '2024-03-06 02:00:00'");
  EXPECT_EQ(earlier.status, 0) << earlier.err;
  EXPECT_THAT(earlier.out, ::testing::HasSubstr("time      2024-03-06 02:00:00\n"));
  EXPECT_THAT(earlier.out, ::testing::HasSubstr("verdict   normal\n"));
  // Just the labels are checked, since the numbers depend on the fit.
  EXPECT_THAT(earlier.out, ::testing::HasSubstr("expected  "));
  EXPECT_THAT(earlier.out, ::testing::HasSubstr("band      "));
}

}  // namespace
}  // namespace virn
