/*
 * Checks the typed view over a series' stored settings, which converts a value when it is asked
 * for and not when the view is built. Tests store changed settings in a temporary series, build
 * the view from it and call get() on single fields, so a bad value must surface there and leave
 * the others readable. The last test goes through functions::record to show the same for a whole
 * operation.
 */
#include "anomaly_detection/series_settings.hpp"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "anomaly_detection/functions.hpp"
#include "engine_fixture.hpp"

namespace virn {
namespace {

using namespace std::chrono_literals;
using testing::at;

TEST(SeriesSettingsTest, ReadsEachSettingIntoItsType) {
  testing::TempDir dir;
  Record given = testing::small_series_settings();
  given.set("floor", 5);
  given.set("max_history_period", "");
  given.set("grid_hps", Record{{"n_estimators", Value::List{50, 100}}});
  // The series is a temporary that is gone after this statement, so the reads below must work from
  // what the view took over.
  const SeriesSettings settings(TavrixSeries((dir / "s").string(), given));

  EXPECT_EQ(settings.backend.get(), "iforest");
  EXPECT_EQ(settings.freq.get(), Duration(300s));
  EXPECT_EQ(settings.min_train_period.get(), Duration(1h));
  EXPECT_EQ(settings.autofit_period.get(), Duration(24h));
  EXPECT_FALSE(settings.max_history_period.is_set()) << "an empty text is unset";
  // An unset optional setting reads as no value and does not throw; cap, which was never given,
  // behaves the same.
  EXPECT_EQ(settings.max_history_period.get(), std::nullopt);
  EXPECT_EQ(settings.sensitivity.get(), 0.1);
  EXPECT_EQ(settings.floor.get(), 5.0) << "an integer floor reads as a number";
  EXPECT_EQ(settings.cap.get(), std::nullopt);
  // Compared in its stored form: this setting is kept as a plain value, with no conversion on
  // reading.
  EXPECT_EQ(settings.grid_hps, given.get("grid_hps"));
}

// Reading the view never fails: a setting that cannot work fails the step
// that uses it, at every use, with the error that step always gave.
TEST(SeriesSettingsTest, ABadSettingFailsEachUseWithItsOwnError) {
  const struct {
    const char* setting;
    Value stored;
    std::function<void(const SeriesSettings&)> use;
    // A reference, because type_info cannot be copied; the objects typeid yields live until the
    // program ends.
    const std::type_info& type;
    std::string message;
  } cases[] = {
      {"backend", 3, [](const SeriesSettings& s) { s.backend.get(); }, typeid(std::runtime_error),
       "setting backend names no backend: 3"},
      {"freq", 300, [](const SeriesSettings& s) { s.freq.get(); }, typeid(std::invalid_argument),
       "setting freq is not a duration text: 300"},
      {"max_history_period", "30 d", [](const SeriesSettings& s) { s.max_history_period.get(); },
       typeid(std::invalid_argument), "setting max_history_period: invalid duration \"30 d\""},
      {"sensitivity", "high", [](const SeriesSettings& s) { s.sensitivity.get(); }, typeid(std::invalid_argument),
       "setting sensitivity is not a number: a text"},
      {"cap", "9", [](const SeriesSettings& s) { s.cap.get(); }, typeid(ValueKindError),
       "expected a number, got text"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    Record given = testing::small_series_settings();
    given.set(c.setting, c.stored);
    const SeriesSettings settings(TavrixSeries((dir / "s").string(), given));
    // The second round shows that the first failure leaves nothing behind that would let a later
    // read succeed or fail differently.
    for (int use = 0; use < 2; ++use) {
      try {
        c.use(settings);
        ADD_FAILURE() << c.setting << ": no error";
      } catch (const std::exception& e) {
        // Compares the exact dynamic type, so a class derived from the expected one would not
        // pass.
        EXPECT_EQ(typeid(e), c.type) << c.setting;
        // Only the start has to match, which leaves room for further detail after it.
        EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << c.setting;
      }
    }
    EXPECT_EQ(settings.autofit_period.get(), Duration(24h)) << c.setting << ": the other settings still read";
  }
}

TEST(SeriesSettingsTest, ASettingOnlyAFitNeedsDoesNotStopARecording) {
  testing::TempDir dir;
  Record settings = testing::small_series_settings();
  // Not a duration text, so a fit that read it would fail.
  settings.set("freq", "five minutes");
  settings.set("last_fit_time", at("2030-01-01 00:00:00"));  // no refit due
  const std::string folder = testing::make_series(dir, settings, 2);

  EXPECT_FALSE(functions::record(folder, 1.0, at("2024-03-01 00:10:00")));
  // The two rows made at 00:00 and 00:05 plus the one recorded at 00:10 give three, read back from
  // the folder.
  EXPECT_EQ(TavrixSeries(folder).data().rows(), 3u);
}

}  // namespace
}  // namespace virn
