/*
 * Tests the Prophet backend from fitting to forecasting, mostly on one generated hourly table. A
 * fit yields a model and its cross-validated error; the model then judges single values against
 * its forecast bounds, forecasts whole days ahead, and goes to disk and back through the backend's
 * load. Many checks compare floating-point results exactly, because a saved model must reproduce
 * the fitted one bit for bit. The tests on the fixture share a temporary directory and a default
 * model file name, so within a test a later save replaces an earlier one. The last test runs the
 * same path through a stored series.
 */
#include "anomaly_detection/backend/prophet/prophet_backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "anomaly_detection/backend/iforest/iforest_backend.hpp"
#include "anomaly_detection/functions.hpp"
#include "engine_fixture.hpp"
#include "prophet/diagnostics.hpp"
#include "series/settings_codec.hpp"
#include "support/captured_fd.hpp"

namespace virn {
namespace {

using testing::open_descriptor_count;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ten days of hourly samples with a daily wave and a slow rise, ending at
// 14:05 on 2024-03-11.
frame::Frame hourly_table(int rows = 241) {
  frame::Frame table({"y"});
  const Timestamp start = testing::at("2024-03-01 14:05:00");
  for (int i = 0; i < rows; ++i) {
    // The last term repeats about every 3.7 rows (2π / 1.7), which does not divide the 24-row day.
    // A daily pattern therefore cannot absorb it, and the fit keeps an error above zero.
    const double y = 50.0 + 0.05 * i + 10.0 * std::sin(i * 2 * 3.141592653589793 / 24) + 0.7 * std::sin(i * 1.7);
    // The step is one hour in nanoseconds. With 241 rows the last one lies 240 hours, exactly ten
    // days, after the start, so it has the same time of day.
    table.append_row(start.ns + i * 3'600'000'000'000LL, {{"y", y}});
  }
  return table;
}

std::vector<std::string> keys_of(const Record& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record) keys.push_back(key);
  return keys;
}

class ProphetBackendTest : public ::testing::Test {
 protected:
  // Only builds a path and creates nothing, so it can also name a model that does not exist. Calls
  // without an id name the same file.
  std::string modelfile(const char* id = "model-0b7e3f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b") const {
    return (dir_ / id).string();
  }

  // Every call builds the table and fits anew. The minimum training period of five days gives a
  // cross-validation horizon of a tenth of that, 12 hours.
  FittedModel fit(double sensitivity = 0.1, const Record& params = {}) const {
    return backend_.fit_and_validate_model(hourly_table(), 5 * 24h, sensitivity, params);
  }

  testing::TempDir dir_;
  ProphetBackend backend_;
};

TEST_F(ProphetBackendTest, PredictComparesStrictlyWithTheBounds) {
  const FittedModel fitted = fit();
  ASSERT_TRUE(fitted.rmse.has_value());
  EXPECT_TRUE(std::isfinite(*fitted.rmse));
  EXPECT_GT(*fitted.rmse, 0.0);

  // The bounds at one time, as the forecast gives them: the same model and
  // the same time always give the same bounds.
  const ForecastTable one = fitted.model->forecast(1);
  ASSERT_EQ(one.ds.size(), 1u);
  const double lower = *one.column("yhat_lower")->values[0], upper = *one.column("yhat_upper")->values[0];
  // The cases below need a real interval: with equal bounds the midpoint would be a bound itself
  // and would test nothing of its own.
  ASSERT_LT(lower, upper);
  const double inf = std::numeric_limits<double>::infinity();
  // The two anomalous values are the closest doubles outside the interval, so even a tiny
  // tolerance in the comparison would fail here. NaN compares false with both bounds and so counts
  // as normal.
  const struct {
    const char* name;
    double y;
    bool anomalous;
  } cases[] = {
      {"on the lower bound", lower, false},
      {"on the upper bound", upper, false},
      {"midway", (lower + upper) / 2, false},
      {"just below the lower bound", std::nextafter(lower, -inf), true},
      {"just above the upper bound", std::nextafter(upper, inf), true},
      {"NaN", std::nan(""), false},
  };
  for (const auto& c : cases) {
    // Asks at the very time of the forecast row, since the bounds belong to that time.
    EXPECT_EQ(fitted.model->predict(one.ds[0], c.y), c.anomalous) << c.name;
  }
}

// The RMSE is that of the library's cross-validation of the model with the
// horizon a tenth of the minimum training period, first metrics window.
TEST_F(ProphetBackendTest, RmseIsTheCrossValidatedOneOfTheShortestHorizons) {
  const frame::Frame table = hourly_table();
  // The interval width 0.9 is 1 minus the sensitivity 0.1 passed to fit() below; the two must be
  // changed together.
  prophet::Model model(prophet::Settings::from_params({}, 0.9));
  model.fit(table.ds(), table.column("y").values);
  // Half a day is the tenth of the five-day minimum training period that fit() uses. The front
  // element is the error of the first metrics window.
  const double expected =
      prophet::performance_metrics(prophet::cross_validation(model, prophet::k_ns_per_day / 2)).rmse.front();
  EXPECT_EQ(fit(0.1).rmse, expected);
}

TEST_F(ProphetBackendTest, SavedModelForecastsAsTheFittedOne) {
  const FittedModel fitted = fit();
  fitted.model->save(modelfile(), Record{{"rmse", *fitted.rmse}, {"args", Record{}}});

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir_.path())) files.push_back(entry.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before the comparison.
  std::sort(files.begin(), files.end());
  const std::string name = fs::path(modelfile()).filename().string();
  // The directory must hold exactly the info file and its history, which also shows that saving
  // leaves no temporary file behind.
  EXPECT_EQ(files, (std::vector<std::string>{name, name + ".history"}));
  const Record info = settings_codec::read_file(modelfile());
  // The order counts too: time and model come first, then the entries the caller passed to save().
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"time", "model", "rmse", "args"}));
  EXPECT_TRUE(info.get("time").is_timestamp());
  EXPECT_TRUE(info.get("model").is_text());
  EXPECT_EQ(info.get("rmse"), Value(*fitted.rmse));

  const std::unique_ptr<Model> loaded = backend_.load_model(modelfile());
  ASSERT_TRUE(loaded);
  const ForecastTable before = fitted.model->forecast(30), after = loaded->forecast(30);
  ASSERT_EQ(after.ds.size(), 30u);
  for (std::size_t i = 0; i < after.ds.size(); ++i) {
    // Forecast steps are days although the history is hourly. Row 0 is one day after the last
    // sample, 2024-03-12 14:05, and row 29 is thirty days after it.
    EXPECT_EQ(after.ds[i], testing::at("2024-03-11 14:05:00") + (static_cast<int>(i) + 1) * 24h) << i;
  }
  EXPECT_EQ(after.ds, before.ds);
  ASSERT_EQ(after.columns.size(), before.columns.size());
  EXPECT_EQ(after.columns[0].name, "yhat");
  EXPECT_EQ(after.columns[1].name, "yhat_lower");
  EXPECT_EQ(after.columns[2].name, "yhat_upper");
  for (std::size_t c = 0; c < after.columns.size(); ++c) {
    EXPECT_EQ(after.columns[c].name, before.columns[c].name);
    EXPECT_EQ(after.columns[c].values, before.columns[c].values) << after.columns[c].name;
  }
}

// A model saved as one file, history inline, by the code before the history
// moved to a side file, with the forecast that code gave for it.
TEST_F(ProphetBackendTest, SingleFileModelsLoadJudgeAndForecastAsBefore) {
  // The model is loaded from a copy in the temporary directory, so nothing the test does can
  // change the stored fixture.
  const std::string fixture = VIRN_SOURCE_DIR "/tests/anomaly_detection/data/model-prophet-v1";
  fs::copy_file(fixture, modelfile());
  std::vector<std::vector<double>> expected;  // ds, then the columns in order
  std::vector<std::string> names;
  {
    std::ifstream in(fixture + ".expected");
    std::string line;
    std::getline(in, line);
    // Splits the header at its commas. For "ds,yhat" the first pass finds the comma at 2 and takes
    // "ds"; the second starts at 3, finds none and takes the rest. The loop then stops because
    // next is npos, before the wrapped-around value of at is used.
    for (std::size_t at = 0, next = 0; next != std::string::npos; at = next + 1) {
      next = line.find(',', at);
      names.push_back(line.substr(at, next == std::string::npos ? next : next - at));
    }
    while (std::getline(in, line)) {
      std::vector<double> row;
      for (std::size_t at = 0, next = 0; next != std::string::npos; at = next + 1) {
        next = line.find(',', at);
        // The cell's end need not be cut off: stod stops at the comma by itself.
        row.push_back(std::stod(line.substr(at)));
      }
      expected.push_back(row);
    }
  }
  // Must match the forecast(3) below, whose rows are indexed by these.
  ASSERT_EQ(expected.size(), 3u);

  const std::unique_ptr<Model> legacy = backend_.load_model(modelfile());
  ASSERT_TRUE(legacy);
  // Saved again it takes the two-file layout; both forecast as the old code did.
  const std::string resaved = modelfile("model-5d0c8c1e-2b3a-4c4d-9e5f-6a7b8c9d0e1f");
  legacy->save(resaved, Record{{"rmse", 1.0}, {"args", Record{}}});
  EXPECT_TRUE(fs::exists(resaved + ".history"));
  // Both new files together must take less than half the space of the single old one.
  EXPECT_LT(fs::file_size(resaved) + fs::file_size(resaved + ".history"), fs::file_size(fixture) / 2);
  const std::unique_ptr<Model> split = backend_.load_model(resaved);
  for (const Model* model : {legacy.get(), split.get()}) {
    const ForecastTable fc = model->forecast(3);
    // The extra name is the time column, which the forecast keeps in ds rather than among its
    // columns. That is why names and expected values are read at c + 1 below.
    ASSERT_EQ(fc.columns.size() + 1, names.size());
    for (std::size_t r = 0; r < expected.size(); ++r) {
      // Nanosecond counts of recent dates lie above 2^53, where a double cannot hold every
      // integer, so the forecast time is converted as well and both sides are rounded alike.
      EXPECT_EQ(static_cast<double>(fc.ds[r].ns), expected[r][0]);
      for (std::size_t c = 0; c < fc.columns.size(); ++c) {
        EXPECT_EQ(fc.columns[c].name, names[c + 1]);
        EXPECT_EQ(fc.columns[c].values[r], expected[r][c + 1]) << names[c + 1] << " row " << r;
      }
    }
    // Judged by the same bounds (those of a one-row prediction): on them is
    // normal, just outside is not.
    const ForecastTable one = legacy->forecast(1);
    // The bounds come from the legacy model in both passes, so the resaved model is held to the
    // bounds of the one it was saved from.
    const double lower = *one.column("yhat_lower")->values[0], upper = *one.column("yhat_upper")->values[0];
    EXPECT_FALSE(model->predict(one.ds[0], lower));
    EXPECT_FALSE(model->predict(one.ds[0], upper));
    EXPECT_TRUE(model->predict(one.ds[0], std::nextafter(lower, -1e300)));
    EXPECT_TRUE(model->predict(one.ds[0], std::nextafter(upper, 1e300)));
  }
}

TEST_F(ProphetBackendTest, LoadRejectsWhatIsNotAProphetModel) {
  // A missing file gives a null pointer, while a file that exists but cannot be used throws. The
  // rest of the test relies on this difference.
  EXPECT_EQ(backend_.load_model(modelfile("model-absent")), nullptr);

  // An info file as the isolation forest writes it, pipeline file included.
  const IForestBackend forest;
  const FittedModel trees = forest.fit_and_validate_model(hourly_table(), 5 * 24h, 0.1);
  trees.model->save(modelfile("model-forest"), Record{{"rmse", Value()}, {"args", Record{}}});
  EXPECT_THROW(backend_.load_model(modelfile("model-forest")), std::exception);

  const FittedModel fitted = fit();
  fitted.model->save(modelfile(), Record{{"rmse", *fitted.rmse}, {"args", Record{}}});
  std::string text;
  {
    std::ifstream in(modelfile());
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  Record damaged_json = settings_codec::read_file(modelfile());
  const std::string json = damaged_json.get("model").as_text();
  // Only the JSON inside the record is cut. The record is encoded again below, so the file itself
  // reads well and the failure has to come from the model text.
  damaged_json.set("model", json.substr(0, json.size() / 2));
  Record not_text = damaged_json;
  // Replaces the damaged text altogether, so this case tests the type of the entry and not the
  // truncation.
  not_text.set("model", 42);

  const struct {
    const char* name;
    std::string content;
  } broken[] = {
      {"truncated file", text.substr(0, text.size() / 2)},
      {"empty file", ""},
      {"truncated model JSON", settings_codec::encode(damaged_json)},
      {"model JSON of another shape", settings_codec::encode(Record{{"time", Timestamp{}}, {"model", "{\"a\": 1}"}})},
      {"model that is no text", settings_codec::encode(not_text)},
  };
  for (const auto& c : broken) {
    { std::ofstream(modelfile("model-broken"), std::ios::trunc) << c.content; }
    // Any standard exception will do, but its message must contain the file name, so that a failed
    // load can be traced to its model.
    try {
      backend_.load_model(modelfile("model-broken"));
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("model-broken"), std::string::npos) << c.name << ": " << e.what();
    }
  }

  // A model loaded before is read anew once its file changed.
  ASSERT_TRUE(backend_.load_model(modelfile()));
  { std::ofstream(modelfile(), std::ios::trunc) << text.substr(0, text.size() - 10); }
  // The file lost its last 10 characters after a successful load, so returning the model loaded
  // earlier would be wrong.
  EXPECT_THROW(backend_.load_model(modelfile()), std::exception);
  fs::remove(modelfile());
  // Once the file is gone the answer is null again, even though this model was loaded before and
  // its history file still lies there.
  EXPECT_EQ(backend_.load_model(modelfile()), nullptr);
}

TEST_F(ProphetBackendTest, SettingsComeFromTheMapAndTheSensitivity) {
  // Reads the width out of the saved model, since the test has no other access to the settings.
  // Each call overwrites the same model file.
  const auto interval_width = [&](const FittedModel& fitted) {
    fitted.model->save(modelfile(), Record{});
    const std::string json = settings_codec::read_file(modelfile()).get("model").as_text();
    const std::size_t at = json.find("\"interval_width\":");
    // A fatal ASSERT cannot be used here, because it returns without a value and the lambda
    // returns a double.
    EXPECT_NE(at, std::string::npos);
    // 17 is the length of the searched key with its quotes and colon; the number starts right
    // after it.
    return std::stod(json.substr(at + 17));
  };
  const FittedModel at_tenth = fit(0.1);
  const FittedModel omitted = backend_.fit_and_validate_model(hourly_table(), 5 * 24h);
  EXPECT_DOUBLE_EQ(interval_width(at_tenth), 0.9);
  // Without a sensitivity the width is 0.8, not the 0.9 that sensitivity 0.1 gives.
  EXPECT_DOUBLE_EQ(interval_width(omitted), 0.8);
  const auto width = [&](const FittedModel& fitted) {
    const ForecastTable one = fitted.model->forecast(1);
    return *one.column("yhat_upper")->values[0] - *one.column("yhat_lower")->values[0];
  };
  // The setting must also reach the forecast: an interval meant to cover 90% is wider than one for
  // 80% on the same data.
  EXPECT_GT(width(at_tenth), width(omitted));

  // A refused setting fails before anything is fitted.
  for (const Record& params : {Record{{"interval_width", 0.5}}, Record{{"no_such_setting", 1}},
                               Record{{"n_changepoints", Value::List{}}}}) {
    EXPECT_THROW(fit(0.1, params), std::invalid_argument);
  }
}

// The output guard around the fit: output before and after it reaches its
// destination, also when the fit fails, and no descriptor of the guard stays
// open. Descriptors 1 and 2 go to capture files meanwhile, so the test
// runner's own output is never touched.
TEST_F(ProphetBackendTest, FitRestoresStandardOutputAndErrorAndClosesItsDescriptors) {
  const struct {
    const char* name;
    Duration min_train_period;
    bool fails;
  } cases[] = {
      {"fit that succeeds", 5 * 24h, false},
      {"cross-validation without a cut-off", 30 * 24h, true},  // 10 days < 4 horizons of 3 days
  };
  for (const auto& c : cases) {
    // The captures are set up before the first count, so their own descriptors are part of both
    // counts.
    testing::CapturedFd out(1), err(2);
    const int before = open_descriptor_count();
    (void)!::write(1, "before ", 7);
    (void)!::write(2, "before ", 7);
    bool failed = false;
    try {
      backend_.fit_and_validate_model(hourly_table(), c.min_train_period, 0.1);
    } catch (const std::exception&) {
      // The failure is only noted, so that the writes and the count below run after a failed fit
      // as well.
      failed = true;
    }
    (void)!::write(1, "after", 5);
    (void)!::write(2, "after", 5);
    // Counted before finish() is called, with the captures in the same state as at the first
    // count.
    const int after = open_descriptor_count();
    // The exact match also shows that nothing written during the fit got through, as it would
    // stand between the two words.
    EXPECT_EQ(out.finish(), "before after") << c.name;
    EXPECT_EQ(err.finish(), "before after") << c.name;
    EXPECT_EQ(failed, c.fails) << c.name;
    EXPECT_EQ(after, before) << c.name;
  }
}

TEST_F(ProphetBackendTest, ForecastLengths) {
  const FittedModel fitted = fit();
  EXPECT_TRUE(fitted.model->forecast(0).ds.empty());
  const ForecastTable one = fitted.model->forecast(1);
  EXPECT_EQ(one.ds, std::vector<Timestamp>{testing::at("2024-03-12 14:05:00")});
  // Times end in 2262: a period past that is refused, not overflowed.
  for (const std::int64_t period : {std::int64_t{-1}, std::int64_t{100'000}, std::numeric_limits<std::int64_t>::max()}) {
    // 100,000 days are about 274 years, which from 2024 leads past 2262. The largest period would
    // overflow as soon as it was turned into nanoseconds, so it has to be refused before that.
    EXPECT_THROW(fitted.model->forecast(period), std::invalid_argument) << period;
  }
}

TEST(ProphetEngineTest, SeriesIsFittedJudgedAndForecast) {
  testing::TempDir dir;
  Record settings = testing::small_series_settings();
  settings.set("backend", "prophet");
  settings.set("min_train_period", "4h");
  const std::string folder = testing::make_series(dir, settings, 100);  // 00:00 to 08:15

  const FitResult fitted = functions::autofit(folder);
  ASSERT_TRUE(fitted.rmse.has_value());
  // The series is opened anew from its folder, so this checks what autofit stored and not only
  // what it returned.
  EXPECT_EQ(TavrixSeries(folder).get("best_model_id"), Value(fitted.model_id));
  EXPECT_FALSE(functions::detect(folder, fitted.model_id, 15.0, testing::at("2024-03-01 08:20:00")));
  EXPECT_TRUE(functions::detect(folder, fitted.model_id, 1e6, testing::at("2024-03-01 08:20:00")));

  // No model is named here, unlike in the detect calls. The steps are again whole days, counted
  // from the last sample at 08:15, although the samples are minutes apart.
  const ForecastTable forecast = functions::forecast(folder, 3);
  EXPECT_EQ(forecast.ds, (std::vector<Timestamp>{testing::at("2024-03-02 08:15:00"), testing::at("2024-03-03 08:15:00"),
                                                 testing::at("2024-03-04 08:15:00")}));
}

}  // namespace
}  // namespace virn
