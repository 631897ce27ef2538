/*
 * Runs the built virn-replay program through the shell on CSV series written to a temporary
 * directory, and checks its exit status and both output streams. replay() sends the streams to
 * files and reads them back with slurp(); lines_of() then splits the standard output, which
 * without --batch holds one line per sample. Standard error carries the report of rows, fits and
 * failures, and the messages about bad input. Where a test passes --folder, the series stays on
 * disk after the run and can be examined. Exit status 2 goes with options and configuration, 1
 * with CSV content or a forecast the backend cannot give.
 */
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "series/tavrix_series.hpp"
#include "support/temp_dir.hpp"
#include "util/timestamp.hpp"

namespace virn {
namespace {

struct ReplayRun {
  int status;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// `arguments` reaches the shell unquoted so that the options split into words; callers put quotes
// around the paths in it. The redirections truncate both output files, so a loop may run this
// repeatedly in one directory.
ReplayRun replay(const testing::TempDir& dir, const std::string& arguments) {
  const std::string out = (dir / "out").string(), err = (dir / "err").string();
  const std::string command =
      fmt::format("'{}/virn-replay' {} >'{}' 2>'{}'", VIRN_BINARY_DIR, arguments, out, err);
  const int raw = std::system(command.c_str());
  // -1 stands for a shell that did not exit normally, and so matches none of the statuses the
  // tests expect.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Three days of 5-minute samples on a daily wave; after the first day (the
// minimum training span) a few values jump far out of it.
TEST(VirnReplayTest, JudgesInjectedSpikesAfterTheFirstFit) {
  testing::TempDir dir;
  const std::string csv = (dir / "series.csv").string();
  const Timestamp start = Timestamp::from_civil(2024, 3, 1);
  // Rows 400 and 555 come before the second fit at row 578, 700 and 801 after it, so spikes are
  // tested against both models.
  const std::set<int> spikes = {400, 555, 700, 801};
  constexpr int k_rows = 864;
  {
    std::ofstream out(csv);
    out << "ds,y\n";
    for (int i = 0; i < k_rows; ++i) {
      // 288 five-minute samples make a day, hence one wave per day. The wave and the small
      // repeating offset stay within 80 to 121.2, so adding 400 lifts a spike far above them.
      double y = 100.0 + 20.0 * std::sin(i * 2 * 3.141592653589793 / 288) + (i * 7 % 5) * 0.3;
      if (spikes.count(i)) y += 400.0;
      out << (start + std::chrono::minutes(5 * i)).to_text() << ',' << y << '\n';
    }
  }

  const ReplayRun run = replay(dir, fmt::format("--min-train 1d --autofit 1d '{}'", csv));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(k_rows));
  EXPECT_EQ(lines[0].substr(0, 20), "2024-03-01 00:00:00,");

  // No model before the first fit, which the sample after one full day starts.
  for (int i = 0; i <= 289; ++i) EXPECT_TRUE(lines[i].ends_with(",")) << lines[i];
  int anomalies = 0;
  // Row 289 is 00:05 on the second day and sets off the first fit, but is itself still unjudged.
  // Judgements run from row 290 to 863, which makes the 574 expected below.
  for (int i = 290; i < k_rows; ++i) {
    ASSERT_TRUE(lines[i].ends_with(",0") || lines[i].ends_with(",1")) << lines[i];
    anomalies += lines[i].ends_with(",1");
    if (spikes.count(i)) {
      EXPECT_TRUE(lines[i].ends_with(",1")) << "spike " << i << ": " << lines[i];
    }
  }
  // The bound is 574 / 5 = 114 and counts the four spikes too.
  EXPECT_LT(anomalies, (k_rows - 290) / 5) << "most ordinary rows must pass";
  EXPECT_NE(run.err.find("judged: 574"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("fit at 2024-03-02 00:05:00: model "), std::string::npos) << run.err;
  // One day after the first fit is 00:05, row 577. The refit comes with the next sample, at 00:10,
  // because the period has to be exceeded, not just reached.
  EXPECT_NE(run.err.find("fit at 2024-03-03 00:10:00: model "), std::string::npos) << run.err;
}

TEST(VirnReplayTest, BatchKeepsTheFolderAndForecastNeedsAForecastingBackend) {
  testing::TempDir dir;
  const std::string csv = (dir / "s.csv").string();
  // The temporary stream closes at the end of the statement, before the program runs. The rows
  // also show that a "T" between date and time and fractional seconds are accepted.
  std::ofstream(csv) << "ds,y\n2024-03-01T00:00:00,1\n2024-03-01 00:05:00.5,2.5\n";
  const std::string folder = (dir / "kept").string();

  const ReplayRun run = replay(dir, fmt::format("--batch --forecast 3 --folder '{}' '{}'", folder, csv));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Model does not support forecasting."), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("rows: 2"), std::string::npos) << run.err;
  // The series survives the failed forecast: the batch is in the named folder although the run
  // ended with status 1.
  EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/data"));
}

TEST(VirnReplayTest, ProphetSeriesForecastsOneDayApart) {
  testing::TempDir dir;
  const std::string csv = (dir / "s.csv").string();
  {
    std::ofstream out(csv);
    out << "ds,y\n";
    const Timestamp start = Timestamp::from_civil(2024, 3, 1);
    for (int i = 0; i < 3 * 288; ++i) {
      out << (start + std::chrono::minutes(5 * i)).to_text() << ',' << 50 + 10 * std::sin(i * 0.0218) << '\n';
    }
  }
  const ReplayRun run = replay(dir, fmt::format("--backend prophet --min-train 1d --batch --forecast 4 '{}'", csv));
  ASSERT_EQ(run.status, 0) << run.err;
  // The last sample is at 23:55 on 2024-03-03; the forecast starts a day later.
  const std::int64_t first_ms = Timestamp::from_civil(2024, 3, 4, 23, 55).ns / 1'000'000;
  std::string ds;
  // Forecast times are epoch milliseconds under string keys from "0", 86,400,000 ms or one day
  // apart, even though the samples are five minutes apart.
  for (int i = 0; i < 4; ++i) {
    ds += fmt::format("{}\"{}\":{}", i == 0 ? "" : ",", i, first_ms + i * 86'400'000LL);
  }
  EXPECT_TRUE(run.out.starts_with("{\"ds\":{" + ds + "},\"yhat\":{\"0\":")) << run.out;
  EXPECT_EQ(lines_of(run.out).size(), 1u);
  EXPECT_EQ(run.err.find("rmse none"), std::string::npos) << run.err;
}

TEST(VirnReplayTest, RejectsBadInputNamingIt) {
  testing::TempDir dir;
  const struct {
    std::string csv;
    std::string arguments;
    int status;
    std::string message;
  } cases[] = {
      {"ds,y\n2024-03-01 00:00:00,1\n", "--freq 5x", 2, "\"5x\""},
      {"ds,value\n", "", 1, ":1: expected the header ds,y"},
      {"ds,y\n2024-03-01 00:00:00,1\n2024-03-01 00:05:00,abc\n", "", 1, ":3: bad value: \"2024-03-01 00:05:00,abc\""},
      {"ds,y\n2024-13-01 00:00:00,1\n", "", 1, ":2: bad time"},
  };
  for (const auto& c : cases) {
    const std::string csv = (dir / "bad.csv").string();
    std::ofstream(csv) << c.csv;
    const ReplayRun run = replay(dir, fmt::format("{} '{}'", c.arguments, csv));
    EXPECT_EQ(run.status, c.status) << c.csv << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << c.csv;
  }
}

// The model settings of a server configuration file, the server's defaults
// for the keys it lacks, and the options given on the command line over both.
// The series are from early 2024: a history limit counted back from the wall
// clock (the server's 900d default) would leave them no rows at all.
TEST(VirnReplayTest, ConfigFileGivesTheServersModelSettingsAndOptionsWin) {
  testing::TempDir dir;
  const std::string csv = (dir / "s.csv").string();
  constexpr int k_rows = 2 * 288;
  {
    std::ofstream out(csv);
    out << "ds,y\n";
    const Timestamp start = Timestamp::from_civil(2024, 3, 1);
    for (int i = 0; i < k_rows; ++i) {
      out << (start + std::chrono::minutes(5 * i)).to_text() << ',' << 50 + 10 * std::sin(i * 0.0218) << '\n';
    }
  }
  const std::string tuned =
      "# model settings\nvirnserver_min_train 1d\nvirnserver_autofit 12h\nvirnserver_sensitivity 0.05\n"
      "virnserver_event_episode 1h\nvirnserver_max_history 36h\n";
  // With 30d of training needed, two days of samples never bring a fit, so "defaults" expects
  // none. In "file only" the first fit at 00:05 is followed by one just over 12h later, at 12:10,
  // and 36h of history at 12 samples an hour keeps 432 rows. In the last case the options set a
  // daily refit, drop the event column with 0s, and keep all 576 rows with 3d.
  const struct {
    std::string name, config, arguments;
    std::string min_train, autofit;
    double sensitivity;
    std::size_t columns;  // 4 with the event column
    std::size_t rows_kept;
    std::string fit;  // a fit the replay must report; empty: none at all
  } cases[] = {
      // Keys only the server reads may hold anything: the replay does not use them.
      {"defaults", "keepalive often\ndbhost db\n", "", "30d", "7d", 0.1, 3, k_rows, ""},
      {"file only", tuned, "", "1d", "12h", 0.05, 4, 432, "fit at 2024-03-02 12:10:00"},
      {"file and options", tuned, "--sensitivity 0.2 --autofit 1d --event-episode 0s --max-history 3d", "1d", "1d",
       0.2, 3, k_rows, "fit at 2024-03-02 00:05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = (dir / "tavrix_server.conf").string();
    std::ofstream(config) << c.config;
    // Each case gets a folder of its own, so no series or settings are left over from the one
    // before.
    const std::string folder = (dir / c.name).string();
    const ReplayRun run = replay(dir, fmt::format("--config '{}' --folder '{}' {} '{}'", config, folder,
                                                  c.arguments, csv));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("failures: 0"), std::string::npos) << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(k_rows));
    EXPECT_EQ(std::count(lines.back().begin(), lines.back().end(), ','), static_cast<long>(c.columns - 1))
        << lines.back();
    if (c.fit.empty()) {
      EXPECT_EQ(run.err.find("fit at"), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find(c.fit), std::string::npos) << run.err;
    }
    // The finished run's folder is opened to show that the settings in effect were stored with the
    // series, not just used.
    const TavrixSeries series(folder);
    EXPECT_EQ(series.get("backend").as_text(), "iforest");
    EXPECT_EQ(series.get("min_train_period").as_text(), c.min_train);
    EXPECT_EQ(series.get("autofit_period").as_text(), c.autofit);
    EXPECT_DOUBLE_EQ(series.get("sensitivity").as_number(), c.sensitivity);
    EXPECT_EQ(series.data().rows(), c.rows_kept);
  }
}

TEST(VirnReplayTest, RefusesAConfigFileTheServerWouldRefuseNamingTheKey) {
  testing::TempDir dir;
  const std::string csv = (dir / "s.csv").string();
  // The CSV is valid, so only the configuration can cause the failure.
  std::ofstream(csv) << "ds,y\n2024-03-01 00:00:00,1\n";
  const std::string config = (dir / "tavrix_server.conf").string();
  const struct {
    std::string config, message;
  } cases[] = {
      {"virnserver_sensitivity 2\n", "tavrix_server.conf: setting 'virnserver_sensitivity' is '2': expected a number"},
      {"virnserver_min_train 30 days\n", "setting 'virnserver_min_train' is '30 days': expected a whole"},
      {"virnserver_max_events_per_day some\n", "setting 'virnserver_max_events_per_day': 'some' is not an integer"},
      {"virnserver_backend forest\n", "setting 'virnserver_backend' is 'forest': expected"},
      {"virnserver_max_history 0s\n", "setting 'virnserver_max_history' is '0s': expected a span longer than zero"},
  };
  for (const auto& c : cases) {
    std::ofstream(config) << c.config;
    const ReplayRun run = replay(dir, fmt::format("--config '{}' '{}'", config, csv));
    EXPECT_EQ(run.status, 2) << c.config << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << c.config;
  }
  const ReplayRun missing = replay(dir, fmt::format("--config '{}/none.conf' '{}'", dir.path().string(), csv));
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("none.conf"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace virn
