#include <sys/wait.h>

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

ReplayRun replay(const testing::TempDir& dir, const std::string& arguments) {
  const std::string out = (dir / "out").string(), err = (dir / "err").string();
  const std::string command =
      fmt::format("'{}/virn-replay' {} >'{}' 2>'{}'", VIRN_BINARY_DIR, arguments, out, err);
  const int raw = std::system(command.c_str());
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
  const std::set<int> spikes = {400, 555, 700, 801};
  constexpr int k_rows = 864;
  {
    std::ofstream out(csv);
    out << "ds,y\n";
    for (int i = 0; i < k_rows; ++i) {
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
  for (int i = 290; i < k_rows; ++i) {
    ASSERT_TRUE(lines[i].ends_with(",0") || lines[i].ends_with(",1")) << lines[i];
    anomalies += lines[i].ends_with(",1");
    if (spikes.count(i)) {
      EXPECT_TRUE(lines[i].ends_with(",1")) << "spike " << i << ": " << lines[i];
    }
  }
  EXPECT_LT(anomalies, (k_rows - 290) / 5) << "most ordinary rows must pass";
  EXPECT_NE(run.err.find("judged: 574"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("fit at 2024-03-02 00:05:00: model "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("fit at 2024-03-03 00:10:00: model "), std::string::npos) << run.err;
}

TEST(VirnReplayTest, BatchKeepsTheFolderAndForecastNeedsAForecastingBackend) {
  testing::TempDir dir;
  const std::string csv = (dir / "s.csv").string();
  std::ofstream(csv) << "ds,y\n2024-03-01T00:00:00,1\n2024-03-01 00:05:00.5,2.5\n";
  const std::string folder = (dir / "kept").string();

  const ReplayRun run = replay(dir, fmt::format("--batch --forecast 3 --folder '{}' '{}'", folder, csv));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Model does not support forecasting."), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("rows: 2"), std::string::npos) << run.err;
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

}  // namespace
}  // namespace virn
