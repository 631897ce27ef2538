// virn-series status over a model directory with a series in each state.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "series/series_lock.hpp"
#include "tool_fixture.hpp"

namespace virn {
namespace {

// A suite of its own: each file has its own copy of the fixture class.
class VirnSeriesStatusTest : public VirnSeriesToolTest {};

// The JSON output must carry this id whole, the table only its first eight characters, "0f8fad5b".
constexpr const char* k_model_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Cells of one table line: columns are set apart by two or more blanks, and
// no cell holds more than one blank in a row.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < line.size()) {
    // Searching for two blanks keeps single ones inside a cell: "ab   c d" gives "ab" and "c d".
    // The last cell has no blanks after it and runs to the end of the line.
    std::size_t end = line.find("  ", at);
    if (end == std::string::npos) end = line.size();
    out.push_back(line.substr(at, end - at));
    // Skips the whole gap, however wide. When only blanks follow, this is npos, which is not below
    // the line's size and so ends the loop.
    at = line.find_first_not_of(' ', end);
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // The newline that ends the text adds no empty line, so the last element is the summary line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Filled by position in the table of the test, so a new member in the middle shifts the values
// after it.
struct Folder {
  std::string module;
  std::string freq;  // empty: unset
  std::string last_sample;
  bool model = true;
  std::string extra_file;  // a file laid beside the series' own
  bool rotten_data = false;
  bool locked = false;
  // Expected:
  std::string age;
  // The table's FLAGS cell as printed, with "-" for none; a series here has at most one flag.
  std::string flags;
};

TEST_F(VirnSeriesStatusTest, StatusFlagsEachSeriesAndSummarises) {
  // Ages are judged against --now, so the table is the same on every run.
  const std::string now = "2024-06-01 12:00:00";
  // Series 9 is 70 minutes old at a step of five minutes and counts as stale. Series 3 and 4 are
  // twelve days old but are not flagged, as an unset or zero freq gives no step to judge the age
  // by.
  const std::vector<Folder> folders = {
      // In the order status lists them: numeric ids by value, then the rest.
      {"2", "300s", "2024-06-01 11:59:00", true, "", false, false, "1m", "-"},
      {"3", "", "2024-05-20 12:00:00", true, "", false, false, "12d", "-"},
      {"4", "0s", "2024-05-20 12:00:00", true, "", false, false, "12d", "-"},
      {"9", "300s", "2024-06-01 10:50:00", true, "", false, false, "1h", "stale"},
      {"10", "300s", "2024-06-01 11:58:00", false, "", false, false, "2m", "no-model"},
      {"11", "300s", "2024-06-01 11:59:00", true, "data.corrupt-20240601T110000", false, false, "1m", "set-aside"},
      {"12", "300s", "2024-06-01 11:59:00", true, "", false, true, "1m", "locked"},
      {"abc", "300s", "2024-06-01 11:59:00", true, "", true, false, "-", "unreadable"},
  };
  const std::string models = (dir_ / "models").string();
  for (const Folder& f : folders) {
    const std::string folder = models + "/" + f.module;
    Record settings{{"backend", "iforest"}, {"last_fit_time", Timestamp{at("2024-06-01 09:59:00")}}};
    if (!f.freq.empty()) settings.set("freq", f.freq);
    if (f.model) settings.set("best_model_id", k_model_id);
    TavrixSeries series(folder, settings);
    // Three rows five minutes apart, oldest first, with the last one exactly at last_sample: i = 2
    // lies ten minutes before it.
    for (int i = 2; i >= 0; --i)
      testing::append_row(series, at(f.last_sample.c_str()) - i * 300'000'000'000LL, {{"y", 1.0}});
    series.save_data();
    if (f.model) {
      // The model's time of 10:00 against 12:00 from --now gives the MODEL-AGE of 2h expected
      // below.
      settings_codec::write_file(file_names::model_path(folder, k_model_id),
                                 Record{{"time", Timestamp{at("2024-06-01 10:00:00")}}});
    }
    if (!f.extra_file.empty()) write("models/" + f.module + "/" + f.extra_file, "x");
    // Comes after save_data so that the tool finds this text and not the saved rows.
    if (f.rotten_data) write("models/" + f.module + "/data", "not a feather file");
  }
  // A plain file and a dot folder beside the series: neither may show up in the list or in the
  // count of 8.
  write("models/README", "not a series");
  std::filesystem::create_directory(dir_ / "models" / ".trash");
  const auto before = snapshot(models);

  Result table, json;
  {
    // Held by this process while the tool runs as another one. Both runs stay inside the block,
    // since table and JSON alike must report series 12 as locked.
    const SeriesLock held(models + "/12");
    table = run("status --now '" + now + "' " + models);
    json = run("status --json --now '" + now + "' " + models);
  }
  ASSERT_EQ(table.status, 0) << table.err;
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(snapshot(models), before) << "status writes nothing";

  const std::vector<std::string> out = lines(table.out);
  // One header line, one line for each series and the summary. Fatal on a mismatch, because the
  // loop below indexes these lines.
  ASSERT_EQ(out.size(), folders.size() + 2) << table.out;
  EXPECT_EQ(cells(out.front()), (std::vector<std::string>{"MODULE", "ROWS", "FIRST", "LAST", "AGE", "BACKEND", "MODEL",
                                                          "MODEL-AGE", "LAST-FIT", "FLAGS"}));
  // Seven have a model: series 10 lacks one, while "abc" counts although its data cannot be read.
  EXPECT_EQ(out.back(), "8 series: 7 with model, 1 stale, 1 set-aside, 1 unreadable, 1 locked");
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc["series"].size(), folders.size());
  EXPECT_EQ(doc["summary"],
            nlohmann::json(
                {{"series", 8}, {"with_model", 7}, {"stale", 1}, {"set_aside", 1}, {"unreadable", 1}, {"unwritable", 0},
                 {"locked", 1}}));

  for (std::size_t i = 0; i < folders.size(); ++i) {
    const Folder& f = folders[i];
    const std::vector<std::string> row = cells(out[i + 1]);
    // At least ten, not exactly: a reason after the flags adds an eleventh cell.
    ASSERT_GE(row.size(), 10U) << out[i + 1];
    EXPECT_EQ(row[0], f.module);
    EXPECT_EQ(row[4], f.age) << f.module;
    EXPECT_EQ(row[5], "iforest") << f.module;
    EXPECT_EQ(row[6], f.model ? "0f8fad5b" : "-") << f.module;
    EXPECT_EQ(row[7], f.model ? "2h" : "-") << f.module;
    EXPECT_EQ(row[8], "2024-06-01 09:59") << f.module;
    EXPECT_EQ(row[9], f.flags) << f.module;

    const nlohmann::json& s = doc["series"][i];
    EXPECT_EQ(s["module"], f.module);
    std::vector<std::string> flags = s["flags"];
    // JSON gives an empty list where the table prints "-".
    EXPECT_EQ(flags.empty() ? "-" : flags.front(), f.flags) << f.module;
    EXPECT_EQ(flags.size(), f.flags == "-" ? 0U : 1U) << f.module;
    EXPECT_EQ(s["best_model_id"], f.model ? nlohmann::json(k_model_id) : nlohmann::json()) << f.module;
    if (f.rotten_data) {
      // Null rather than 0: the number of rows is unknown, not zero.
      EXPECT_EQ(s["rows"], nlohmann::json());
      EXPECT_THAT(row[10], ::testing::StartsWith("data: ")) << "the reason follows the flags";
      EXPECT_THAT(s["problems"][0].get<std::string>(), ::testing::StartsWith("data: "));
    } else {
      EXPECT_EQ(s["rows"], 3);
      EXPECT_EQ(s["last"], f.last_sample);
    }
  }
}

// The service runs as the model directory's owner: a series it cannot
// write (a file left by root, a folder it may not enter) is flagged, with the
// reason, and status leaves no root-owned lock file behind.
TEST_F(VirnSeriesStatusTest, SeriesTheServiceCannotWriteIsFlaggedUnwritable) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another owner need root";
  constexpr uid_t k_service = 65534;
  const std::string models = (dir_ / "models").string();
  const struct {
    std::string module;
    // Returns void because ASSERT_EQ needs that. A failure in it leaves only the lambda, not the
    // test.
    std::function<void(const std::string& folder)> spoil;  // as root
    std::string reason;                                     // empty: writable
  } cases[] = {
      {"1", [](const std::string&) {}, ""},
      {"2", [](const std::string& folder) { ASSERT_EQ(::chown((folder + "/data").c_str(), 0, 0), 0); },
       "data belongs to 'root', not to 'nobody', the model directory's owner"},
      {"3", [](const std::string& folder) { ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0); },
       "the folder belongs to 'root'"},
  };
  for (const auto& c : cases) {
    // The braces end the series object before the owner of its files is changed.
    const std::string folder = models + "/" + c.module;
    { TavrixSeries series(folder, Record{{"backend", "iforest"}}); }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(models)) {
      ASSERT_EQ(::chown(entry.path().c_str(), k_service, k_service), 0);
    }
    // The iterator above visits what lies inside the directory but not the directory itself, whose
    // owner is the one the tool compares with.
    ASSERT_EQ(::chown(models.c_str(), k_service, k_service), 0);
  }
  // A loop of its own, after all series exist: the chown pass for a later series would hand the
  // spoiled files of an earlier one back to the service.
  for (const auto& c : cases) c.spoil(models + "/" + c.module);

  const Result table = run("status " + models);
  const Result json = run("status --json " + models);
  ASSERT_EQ(table.status, 0) << table.err;
  const std::vector<std::string> out = lines(table.out);
  // Header, three series and summary.
  ASSERT_EQ(out.size(), 5u) << table.out;
  EXPECT_THAT(out.back(), ::testing::HasSubstr(", 2 unwritable"));
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const nlohmann::json& s = doc["series"][i];
    ASSERT_EQ(s["module"], c.module);
    const std::vector<std::string> flags = s["flags"];
    // Counted rather than compared as a list, since these series hold no rows or model and may
    // carry other flags too.
    EXPECT_EQ(std::count(flags.begin(), flags.end(), "unwritable"), c.reason.empty() ? 0 : 1) << c.module;
    if (c.reason.empty()) {
      EXPECT_EQ(s["unwritable"], nlohmann::json()) << c.module;
    } else {
      EXPECT_THAT(s["unwritable"].get<std::string>(), ::testing::StartsWith(c.reason)) << c.module;
      EXPECT_THAT(out[i + 1], ::testing::HasSubstr(c.reason)) << "the reason follows the flags";
    }
    EXPECT_FALSE(std::filesystem::exists(models + "/" + c.module + "/.lock")) << c.module;
  }
}

}  // namespace
}  // namespace virn
