/*
 * Checks how autofitting expands a grid into candidates, fits them and picks a winner. The first
 * two tests call the expansion and the choice directly on literal values. The others run the whole
 * autofit on a series in a temporary directory of their own and look at the settings and model
 * files it leaves behind, so no test relies on another having run.
 */
#include "anomaly_detection/autofitter.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "anomaly_detection/functions.hpp"
#include "engine_fixture.hpp"
#include "series/settings_codec.hpp"

namespace virn {
namespace {

using testing::at;

TEST(AutofitTest, CandidatesVaryTheLastKeyFastest) {
  const Value grid = Record{{"a", Value::List{1, 2}}, {"b", Value::List{"x", "y"}}};
  const std::vector<Record> expected = {
      {{"a", 1}, {"b", "x"}}, {{"a", 1}, {"b", "y"}}, {{"a", 2}, {"b", "x"}}, {{"a", 2}, {"b", "y"}}};
  EXPECT_EQ(autofitter::_candidates(grid), expected);

  // No grid and an empty grid both yield one candidate without arguments, so a fit still takes
  // place. A single empty list is different: it leaves no combination at all, even though the
  // other key has a value.
  EXPECT_EQ(autofitter::_candidates(Value()), std::vector<Record>{Record{}});
  EXPECT_EQ(autofitter::_candidates(Record{}), std::vector<Record>{Record{}});
  EXPECT_TRUE(autofitter::_candidates(Record{{"a", Value::List{1}}, {"b", Value::List{}}}).empty());
  // A bare value is not taken as a list of one, and a grid that is not a map is refused too.
  EXPECT_THROW(autofitter::_candidates(Record{{"a", 1}}), std::invalid_argument);
  EXPECT_THROW(autofitter::_candidates(Value("a")), std::invalid_argument);
}

TEST(AutofitTest, SmallestRmseWinsFirstAmongEquals) {
  const double nan = std::nan("");
  // A missing or NaN RMSE loses to a number on either side of it, and index 0 is the answer when
  // no fit has a number. NaN needs its own cases because every ordered comparison with it is
  // false. In the first row the tie at 0.2 stays with index 1.
  const struct {
    std::vector<std::optional<double>> rmses;
    std::size_t best;
  } cases[] = {
      {{0.5, 0.2, 0.2}, 1}, {{0.3}, 0}, {{std::nullopt}, 0}, {{nan}, 0},
      {{std::nullopt, 0.3}, 1}, {{nan, 0.3}, 1}, {{std::nullopt, std::nullopt}, 0}, {{0.1, nan, std::nullopt}, 0},
  };
  for (const auto& c : cases) {
    std::vector<FitResult> fits;
    for (const auto& r : c.rmses) fits.push_back({"id", r});
    EXPECT_EQ(autofitter::_best(fits), c.best) << ::testing::PrintToString(c.rmses);
  }
}

TEST(AutofitTest, KeepsTheFitTimeAndSetsTheBestModel) {
  testing::TempDir dir;
  const std::string folder = testing::make_series(dir, testing::small_series_settings(), 100);
  // Passing the time in, rather than letting the clock supply it, gives an exact value to compare
  // with last_fit_time below.
  const FitResult result = functions::autofit(folder, at("2024-03-02 00:00:00"));

  // Read back from the file, not from an object that wrote it.
  const Record config = settings_codec::read_file(folder + "/config");
  EXPECT_EQ(config.get("best_model_id"), Value(result.model_id));
  EXPECT_EQ(config.get("last_fit_time"), Value(at("2024-03-02 00:00:00")));
}

TEST(AutofitTest, EmptyCandidateListFailsWithoutFitting) {
  testing::TempDir dir;
  Record settings = testing::small_series_settings();
  settings.set("grid_hps", Record{{"n_estimators", Value::List{}}});
  const std::string folder = testing::make_series(dir, settings, 100);
  EXPECT_THROW(functions::autofit(folder), std::invalid_argument);
  // The time must stay unset after the throw, or the series would look fitted although no
  // candidate was tried.
  EXPECT_FALSE(TavrixSeries(folder).is_set("last_fit_time"));
}

TEST(AutofitTest, FitsEveryCandidateWithItsArguments) {
  testing::TempDir dir;
  Record settings = testing::small_series_settings();
  settings.set("grid_hps", Record{{"n_estimators", Value::List{10, 20}}});
  const std::string folder = testing::make_series(dir, settings, 100);
  const FitResult result = functions::autofit(folder);

  std::vector<Value> args;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Names ending in .caret share the prefix but are skipped, so that each candidate adds one
    // entry to args.
    if (name.starts_with("model-") && !name.ends_with(".caret")) {
      args.push_back(settings_codec::read_file(entry.path().string()).get("args"));
    }
  }
  // Directory iteration has no specified order, so the entries are sorted by their argument before
  // being compared with the expected list.
  std::sort(args.begin(), args.end(), [](const Value& a, const Value& b) {
    return a.as_map().get("n_estimators").as_int() < b.as_map().get("n_estimators").as_int();
  });
  EXPECT_EQ(args, (std::vector<Value>{Record{{"n_estimators", 10}}, Record{{"n_estimators", 20}}}));
  // No RMSE from the forest: the first candidate is chosen.
  EXPECT_EQ(settings_codec::read_file(folder + "/model-" + result.model_id).get("args"),
            Value(Record{{"n_estimators", 10}}));
}

}  // namespace
}  // namespace virn
