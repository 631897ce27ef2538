/*
 * Exercises the iforest backend from fitting through saving and loading to prediction, then the
 * choice of a backend by name. A fit yields a model that writes two files, an info file and a
 * ".caret" pipeline file beside it; loading needs both, but treats a missing info file as no model
 * and a bad pipeline as an error. Predictions are compared between fitted and loaded models and
 * counted against the sensitivity. The fixture supplies the folder, the model path and a ready
 * save step.
 */
#include "anomaly_detection/backend/iforest/iforest_backend.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "anomaly_detection/backend/backend.hpp"
#include "engine_fixture.hpp"
#include "series/settings_codec.hpp"

namespace virn {
namespace {

namespace fs = std::filesystem;

// Two days of 5-minute samples with a daily wave.
frame::Frame training_table() {
  // The sine repeats every 288 rows, one day of 5-minute steps, and keeps y between 40 and 60.
  // Other tests rely on that range.
  frame::Frame table({"y"});
  const Timestamp start = testing::at("2024-03-01 00:00:00");
  for (int i = 0; i < 576; ++i) {
    table.append_row(start.ns + i * 300'000'000'000LL, {{"y", 50.0 + 10.0 * std::sin(i * 2 * 3.141592653589793 / 288)}});
  }
  return table;
}

// Google Test builds a new fixture for each test, so each starts with its own folder, and the
// directory listing below finds just the files of one save.
class IForestBackendTest : public ::testing::Test {
 protected:
  std::string modelfile() const { return (dir_ / "model-6f1c2b1e-8a0d-4c3e-9f7a-1b2c3d4e5f60").string(); }

  void save() {
    const FittedModel fitted = backend_.fit_and_validate_model(training_table(), std::chrono::hours(24), 0.1);
    EXPECT_FALSE(fitted.rmse.has_value());
    // The caller passes only rmse and args; the "time" entry found in the info file is added by
    // the model as it saves.
    fitted.model->save(modelfile(), Record{{"rmse", Value()}, {"args", Record{}}});
  }

  testing::TempDir dir_;
  IForestBackend backend_;
};

TEST_F(IForestBackendTest, SavesInfoFileAndPipelineFile) {
  save();
  const Record info = settings_codec::read_file(modelfile());
  std::vector<std::string> keys;
  for (const auto& [key, value] : info) keys.push_back(key);
  // The order of the keys is checked too, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "rmse", "args"}));
  EXPECT_TRUE(info.get("time").is_timestamp());
  EXPECT_TRUE(info.get("rmse").is_none());

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir_.path())) files.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  const std::string name = fs::path(modelfile()).filename().string();
  EXPECT_EQ(files, (std::vector<std::string>{name, name + ".caret"}));
}

TEST_F(IForestBackendTest, LoadedModelLabelsEveryRowAsTheFittedOne) {
  const FittedModel fitted = backend_.fit_and_validate_model(training_table(), std::chrono::hours(24), 0.1);
  fitted.model->save(modelfile(), Record{{"rmse", Value()}, {"args", Record{}}});
  const std::unique_ptr<Model> loaded = backend_.load_model(modelfile());
  ASSERT_TRUE(loaded);

  const Timestamp start = testing::at("2024-03-03 00:00:00");
  int anomalies = 0;
  for (int i = 0; i < 600; ++i) {
    // Steps of 7 minutes fall mostly between the 5-minute training times, so the models are also
    // compared at times of day they were not fitted on.
    const Timestamp ds = start + std::chrono::minutes(7 * i);
    const double y = 40.0 + (i % 50);  // partly inside, partly far outside the training range
    const bool verdict = fitted.model->predict(ds, y);
    EXPECT_EQ(loaded->predict(ds, y), verdict) << i;
    anomalies += verdict;
  }
  // Both bounds are needed: a pair of models that always gave the same answer would agree on every
  // row and prove nothing.
  EXPECT_GT(anomalies, 0);
  EXPECT_LT(anomalies, 600);
}

// A series fitted after its first minute: too short for the time of day,
// and a value far beyond it must not depend on the forest's draw.
TEST_F(IForestBackendTest, OneMinuteFitJudgesByTheValue) {
  const Timestamp start = testing::at("2024-03-01 00:00:00");
  // Each seed changes both the forest's random state and the samples slightly, so a pass cannot
  // hang on one lucky draw.
  for (std::int64_t seed = 0; seed < 8; ++seed) {
    frame::Frame table({"y"});
    for (int i = 0; i < 60; ++i) {
      // The remainder keeps y from 50 up to just under 55, so 52.5 lies in the middle of the range
      // and 5000 far outside it.
      table.append_row(start.ns + i * 1'000'000'000LL, {{"y", 50.0 + std::fmod(i * 0.37 + seed * 0.11, 5.0)}});
    }
    const FittedModel fitted =
        backend_.fit_and_validate_model(table, std::chrono::seconds(60), 0.002, Record{{"random_state", seed}});
    // The hours lie far from the fitted minute after midnight; an ordinary value must stay normal
    // at each of them.
    for (int hours : {1, 5, 9, 13, 17, 21}) {
      const Timestamp later = start + std::chrono::hours(hours);
      EXPECT_FALSE(fitted.model->predict(later, 52.5)) << "seed " << seed << " +" << hours << " h";
      EXPECT_TRUE(fitted.model->predict(later, 5000.0)) << "seed " << seed << " +" << hours << " h";
    }
  }
}

TEST_F(IForestBackendTest, LoadFindsTheInfoFileFirst) {
  save();
  const std::string pipeline = modelfile() + ".caret";

  fs::rename(modelfile(), modelfile() + ".away");
  EXPECT_EQ(backend_.load_model(modelfile()), nullptr) << "no info file: none, even with a pipeline file";
  fs::rename(modelfile() + ".away", modelfile());

  // The intact pipeline is read before the loop, which deletes the file on its first pass.
  std::string bytes;
  {
    std::ifstream in(pipeline, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // With the info file back in place, an absent, half-length or one-byte pipeline must throw, so a
  // damaged model is not mistaken for one that was never saved.
  const std::vector<std::pair<const char*, std::string>> broken = {
      {"missing", ""}, {"truncated", bytes.substr(0, bytes.size() / 2)}, {"empty", "x"}};
  for (const auto& [name, content] : broken) {
    fs::remove(pipeline);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the load. The "missing" case writes nothing and leaves the file removed.
    if (std::string(name) != "missing") std::ofstream(pipeline, std::ios::binary) << content;
    EXPECT_THROW(backend_.load_model(modelfile()), std::runtime_error) << name;
  }
  EXPECT_EQ(backend_.load_model((dir_ / "model-absent").string()), nullptr);
}

// The engine asks the backend before it forecasts; a forest model asked
// anyway refuses rather than answering with an empty table.
TEST_F(IForestBackendTest, ModelRefusesToForecast) {
  save();
  const std::unique_ptr<Model> loaded = backend_.load_model(modelfile());
  ASSERT_TRUE(loaded);
  try {
    loaded->forecast(1);
    ADD_FAILURE() << "the forest forecast";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "backend \"iforest\" does not forecast");
  }
}

// The threshold lets sensitivity / 2 of the training rows through as
// anomalies, so a series' sensitivity is about twice the share it flags
// within its normal range.
TEST_F(IForestBackendTest, ContaminationComesFromTheSensitivity) {
  const frame::Frame table = training_table();
  const std::vector<double>& y = table.column("y").values;
  for (const double sensitivity : {0.05, 0.1, 0.2, 0.4}) {
    const FittedModel fitted = backend_.fit_and_validate_model(table, std::chrono::hours(24), sensitivity);
    int flagged = 0;
    for (std::size_t row = 0; row < table.rows(); ++row) {
      // The training rows themselves are judged again, since the threshold is set on their share.
      flagged += fitted.model->predict(Timestamp{table.ds()[row]}, y[row]);
    }
    // For 576 rows, sensitivity 0.1 gives 0.05 x 576 = 28.8 expected anomalies, with a tolerance
    // of 28.8 / 4 + 1 = 8.2. The added 1 gives small counts some room.
    const double expected = sensitivity / 2 * static_cast<double>(table.rows());
    EXPECT_NEAR(flagged, expected, expected / 4 + 1) << "sensitivity " << sensitivity;
  }

  // Contamination follows from the sensitivity, so passing it as a parameter is refused. The two
  // exception types are unrelated branches of the standard hierarchy, which keeps this case
  // distinct from an unknown parameter.
  EXPECT_THROW(backend_.fit_and_validate_model(training_table(), std::chrono::hours(24), 0.1,
                                               Record{{"contamination", 0.3}}),
               std::invalid_argument);
  EXPECT_THROW(backend_.fit_and_validate_model(training_table(), std::chrono::hours(24), 0.1,
                                               Record{{"no_such_parameter", 1}}),
               std::runtime_error);
}

TEST(MakeBackendTest, SelectsByExactName) {
  EXPECT_EQ(make_backend("iforest")->name(), "iforest");
  EXPECT_FALSE(make_backend("iforest")->supports_forecast());
  EXPECT_EQ(make_backend("prophet")->name(), "prophet");
  EXPECT_TRUE(make_backend("prophet")->supports_forecast());
  for (const char* name : {"IForest", "iforest ", " iforest", "", "Prophet", "prophet "}) {
    try {
      make_backend(name);
      ADD_FAILURE() << '"' << name << "\" selected a backend";
    } catch (const std::runtime_error& e) {
      // The message must quote the name as given, so that a stray blank or different case can be
      // seen in it.
      EXPECT_NE(std::string(e.what()).find('"' + std::string(name) + '"'), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace virn
