/*
 * Pins how a parameter map becomes a Settings value: which defaults an empty map leaves, how
 * values are read by key, and which maps are turned away. Every test goes through
 * Settings::from_params, which takes the map and an optional interval width as a separate
 * argument. A refusal has to be a std::invalid_argument whose text contains the name of the
 * setting.
 */
#include "prophet/settings.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace prophet {
namespace {

TEST(ProphetSettingsTest, EmptyMapKeepsTheKnownDefaults) {
  const Settings s = Settings::from_params({});
  EXPECT_EQ(s.n_changepoints, 25);
  EXPECT_DOUBLE_EQ(s.changepoint_range, 0.8);
  EXPECT_DOUBLE_EQ(s.changepoint_prior_scale, 0.05);
  EXPECT_DOUBLE_EQ(s.seasonality_prior_scale, 10.0);
  EXPECT_DOUBLE_EQ(s.interval_width, 0.8);
  EXPECT_EQ(s.uncertainty_samples, 1000);
  EXPECT_EQ(s.yearly_seasonality.kind, SeasonalityChoice::Kind::automatic);
  EXPECT_EQ(s.seasonality_mode, "additive");
}

TEST(ProphetSettingsTest, ValuesAreTakenByName) {
  // An integer is accepted for a real-valued setting, so int64 3 is read as 3.0. The trailing 0.9
  // is the separate width argument and replaces the default interval_width of 0.8.
  const Settings s = Settings::from_params({{"changepoint_prior_scale", 0.5},
                                            {"seasonality_prior_scale", std::int64_t{3}},
                                            {"n_changepoints", std::int64_t{10}},
                                            {"changepoint_range", 0.9},
                                            {"yearly_seasonality", false},
                                            {"weekly_seasonality", std::int64_t{5}},
                                            {"daily_seasonality", true},
                                            {"seasonality_mode", std::string("additive")}},
                                           0.9);
  EXPECT_DOUBLE_EQ(s.changepoint_prior_scale, 0.5);
  EXPECT_DOUBLE_EQ(s.seasonality_prior_scale, 3.0);
  EXPECT_EQ(s.n_changepoints, 10);
  EXPECT_DOUBLE_EQ(s.changepoint_range, 0.9);
  // A seasonality is given as a bool or a number: false becomes off with 0, true becomes on with
  // 0, and 5 becomes on with 5.
  EXPECT_EQ(s.yearly_seasonality, (SeasonalityChoice{SeasonalityChoice::Kind::off, 0}));
  EXPECT_EQ(s.weekly_seasonality, (SeasonalityChoice{SeasonalityChoice::Kind::on, 5}));
  EXPECT_EQ(s.daily_seasonality, (SeasonalityChoice{SeasonalityChoice::Kind::on, 0}));
  EXPECT_DOUBLE_EQ(s.interval_width, 0.9);
}

TEST(ProphetSettingsTest, BadMapsAreRefusedNamingTheSetting) {
  struct Case {
    ParamMap params;
    std::optional<double> width;
    const char* named;
  };
  // An interval width in the map together with one in the argument is refused, even though either
  // alone is accepted. The last row shows that the argument is range-checked too, with an empty
  // map.
  const Case cases[] = {
      {{{"changepoint_prior", 0.1}}, std::nullopt, "changepoint_prior"},
      {{{"n_changepoints", std::string("ten")}}, std::nullopt, "n_changepoints"},
      {{{"n_changepoints", 2.5}}, std::nullopt, "n_changepoints"},
      {{{"n_changepoints", std::int64_t{-1}}}, std::nullopt, "n_changepoints"},
      {{{"changepoint_prior_scale", 0.0}}, std::nullopt, "changepoint_prior_scale"},
      {{{"changepoint_range", 1.5}}, std::nullopt, "changepoint_range"},
      {{{"yearly_seasonality", std::string("sometimes")}}, std::nullopt, "yearly_seasonality"},
      {{{"seasonality_mode", std::string("multiplicative")}}, std::nullopt, "seasonality_mode"},
      {{{"growth", std::string("logistic")}}, std::nullopt, "growth"},
      {{{"interval_width", 0.95}}, 0.9, "interval_width"},
      {{}, 1.5, "interval_width"},
  };
  for (const auto& c : cases) {
    try {
      (void)Settings::from_params(c.params, c.width);
      // Reached only when from_params returned normally.
      ADD_FAILURE() << "accepted a map with " << c.named;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

TEST(ProphetSettingsTest, IntervalWidthInTheMapAloneIsAccepted) {
  EXPECT_DOUBLE_EQ(Settings::from_params({{"interval_width", 0.95}}).interval_width, 0.95);
}

}  // namespace
}  // namespace prophet
