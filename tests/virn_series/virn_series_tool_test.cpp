// Drives the built virn-series binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "series/file_names.hpp"
#include "series/settings_codec.hpp"
#include "series/tavrix_series.hpp"
#include "support/temp_dir.hpp"

namespace virn {
namespace {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::optional<ino_t> inode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

std::int64_t at(const char* text) { return Timestamp::parse(text)->ns; }

class VirnSeriesToolTest : public ::testing::Test {
 protected:
  // `args` are passed through the shell as written.
  Result run(const std::string& args) {
    const std::string out = (dir_ / "stdout").string();
    const std::string err = (dir_ / "stderr").string();
    const std::string command = std::string(VIRN_BINARY_DIR "/virn-series ") + args + " >" + out + " 2>" + err;
    const int raw = std::system(command.c_str());
    Result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  std::string make_series(const std::string& name) {
    const std::string folder = (dir_ / name).string();
    TavrixSeries series(folder, Record{{"backend", "iforest"}, {"sensitivity", 0.1},
                                       {"last_fit_time", Timestamp{at("2024-01-02 03:04:05.5")}}});
    series._data.append_row(at("2024-01-01 00:00:00"), {{"y", 1.0}});
    series._data.append_row(at("2024-01-01 00:05:00.25"), {{"y", 0.1}});
    series._data.append_row(at("2024-01-01 00:02:00"), {{"y", std::nullopt}});
    series._save_data();
    return folder;
  }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  testing::TempDir dir_;
};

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

  std::ofstream(folder + "/data.corrupt-20240105T101112") << "rotten";
  EXPECT_THAT(run("show " + folder).out, ::testing::EndsWith("  columns: ds y\n"
                                                            "set aside:\n"
                                                            "  data.corrupt-20240105T101112\n"));
}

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
  TavrixSeries{other};
  const std::string csv = write("in.csv", exported.out);
  const Result imported = run("import " + other + " " + csv);
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(TavrixSeries(other)._data, TavrixSeries(folder)._data);
  EXPECT_FALSE(std::filesystem::exists(file_names::config_path(other)));

  // Import replaces, it does not append; "-" reads standard input.
  const Result replaced = run("import " + other + " - < " + write("one.csv", "ds,y\n2025-06-01 12:00:00,7.5\n"));
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(run("export " + other).out, "ds,y\n2025-06-01 12:00:00,7.5\n");
}

TEST_F(VirnSeriesToolTest, BadInputExitsWithOneAndWritesNothing) {
  const std::string folder = make_series("7");
  const std::string data = file_names::data_path(folder);
  const auto data_inode = inode(data);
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
  };
  for (const auto& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find(c.message_part), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << c.args;
  }
  EXPECT_EQ(inode(data), data_inode);

  // A folder with no data file is reported, not turned into a series.
  const std::string empty = (dir_ / "empty").string();
  std::filesystem::create_directory(empty);
  const Result r = run("import " + empty + " " + write("ok.csv", "ds,y\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::filesystem::is_empty(empty)) << "nothing is created";
}

}  // namespace
}  // namespace virn
