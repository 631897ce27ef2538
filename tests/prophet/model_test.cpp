/*
 * Fits models to small synthetic series and checks the results against values worked out by hand,
 * against a second solver, or against the same model after a trip through its serialized form.
 * Most tests build a series from a function of the row index, fit it under default or slightly
 * altered settings, then predict or serialize. The inputs are deterministic, so tests that compare
 * two routes to one result can demand exact equality, bounds included. Tests that compare with a
 * formula or with the other optimizer allow a tolerance instead.
 */
#include "prophet/model.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>

#include "internal.hpp"

namespace prophet {
namespace {

constexpr TimeNs k_minute = 60 * k_ns_per_second;
constexpr TimeNs k_hour = 60 * k_minute;
// 2020-01-01 00:00, a Wednesday.
constexpr TimeNs k_origin = 18262 * k_ns_per_day;

struct Series {
  std::vector<TimeNs> ds;
  std::vector<double> y;
};

// The generator f receives the row index, not the time, so the same function gives the same values
// whatever the step. Times ascend from k_origin, and the last row lies n - 1 steps after it.
Series make_series(std::size_t n, TimeNs step, const std::function<double(std::size_t)>& f) {
  Series s;
  for (std::size_t i = 0; i < n; ++i) {
    s.ds.push_back(k_origin + static_cast<TimeNs>(i) * step);
    s.y.push_back(f(i));
  }
  return s;
}

// An empty map leaves the default settings in place. The model is returned already fitted, and
// since a second fit on it throws, a test that needs to fit again must start from a fresh Model.
Model fitted(const Series& s, const ParamMap& params = {}) {
  Model m(Settings::from_params(params));
  m.fit(s.ds, s.y);
  return m;
}

// A wave of about nine rows on a slight slope: varied enough to fit, free of randomness, and not
// in step with a day or a week at the spacings used here.
double wiggle(std::size_t i) { return std::sin(0.7 * static_cast<double>(i)) + 0.01 * static_cast<double>(i); }

// The candidates are the first 80% of the rows, without row 0, and at most 25 are picked. With 100
// rows the candidates end at row 79, so the spacing is 79 / 25 = 3.16: 3.16 rounds to 3, 6.32 to
// 6, 9.48 to 9 and 12.64 to 13. With 20 rows they end at row 15, fewer than 25, so rows 1 to 15
// are taken. With 2 rows just row 0 is left, hence no changepoint.
TEST(ProphetModelTest, ChangepointsSitEvenlyOnTheFirstRows) {
  struct Case {
    std::size_t rows;
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {2, {}},
      {3, {1}},
      {20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {100, {3, 6, 9, 13, 16, 19, 22, 25, 28, 32, 35, 38, 41, 44, 47, 51, 54, 57, 60, 63, 66, 70, 73, 76, 79}},
  };
  for (const auto& c : cases) {
    const Series s = make_series(c.rows, k_ns_per_day, wiggle);
    const Model m = fitted(s);
    std::vector<TimeNs> expected;
    for (const std::size_t r : c.expected) expected.push_back(s.ds[r]);
    EXPECT_EQ(m.changepoints(), expected) << c.rows << " rows";
    EXPECT_EQ(m.n_changepoints(), static_cast<int>(c.expected.size())) << c.rows << " rows";
    // With no changepoint the trend keeps one at its start, without effect.
    EXPECT_EQ(m.changepoints_t().size(), std::max<std::size_t>(c.expected.size(), 1));
  }
}

// A season needs two of its periods in the span and rows spaced closer than its period. The span
// is one step less than the row count suggests, which is why the cases sit on the boundary: 730
// daily rows span 729 days and get no yearly term, 731 span 730 and do; 48 hourly rows span 47
// hours and get no daily term. Weekly rows are too sparse for a weekly season. A boolean parameter
// forces a season on or off, and an integer sets its Fourier order.
TEST(ProphetModelTest, SeasonalitiesSwitchOnFromSpanAndSpacing) {
  struct Case {
    std::size_t rows;
    TimeNs step;
    ParamMap params;
    std::vector<std::pair<std::string, int>> expected;  // name, Fourier order
  };
  const Case cases[] = {
      {30 * 24 * 12 + 1, 5 * k_minute, {}, {{"weekly", 3}, {"daily", 4}}},
      {13 * 24 + 1, k_hour, {}, {{"daily", 4}}},
      {14 * 24 + 1, k_hour, {}, {{"weekly", 3}, {"daily", 4}}},
      {2 * 24, k_hour, {}, {}},
      {730, k_ns_per_day, {}, {{"weekly", 3}}},
      {731, k_ns_per_day, {}, {{"yearly", 10}, {"weekly", 3}}},
      {200, 7 * k_ns_per_day, {}, {{"yearly", 10}}},
      {20, k_ns_per_day, {{"weekly_seasonality", false}, {"daily_seasonality", std::int64_t{2}}}, {{"daily", 2}}},
      {20, k_ns_per_day, {{"yearly_seasonality", true}}, {{"yearly", 10}, {"weekly", 3}}},
  };
  for (const auto& c : cases) {
    const Model m = fitted(make_series(c.rows, c.step, wiggle), c.params);
    // The vectors are compared in order, so the sequence yearly, weekly, daily is part of what is
    // checked.
    std::vector<std::pair<std::string, int>> got;
    for (const auto& s : m.seasonalities()) got.emplace_back(s.name, s.fourier_order);
    EXPECT_EQ(got, c.expected) << c.rows << " rows";
  }
}

TEST(ProphetModelTest, FourierFeaturesRunOnDaysSinceTheEpoch) {
  const std::vector<Seasonality> seasons = {{"yearly", 365.25, 10, 10.0, "additive"},
                                            {"weekly", 7.0, 3, 10.0, "additive"},
                                            {"daily", 1.0, 4, 10.0, "additive"}};
  // The times cover the epoch itself, a time of day off the hour, one with odd seconds, and a
  // negative time, where the phase must still run on smoothly.
  const std::vector<TimeNs> ds = {0, k_origin + 14 * k_hour + 5 * k_minute, 17'000 * k_ns_per_day + 123 * k_ns_per_second,
                                  -40 * k_ns_per_day - 7 * k_hour};
  // A sine and a cosine for each order: 2 * (10 + 3 + 4) = 34 columns, which the caller has to
  // size before the call.
  Eigen::MatrixXd x(static_cast<Eigen::Index>(ds.size()), 34);
  detail::fill_features(seasons, ds, x);
  for (std::size_t i = 0; i < ds.size(); ++i) {
    const double d = static_cast<double>(ds[i]) / static_cast<double>(k_ns_per_day);
    // The column runs on across the seasons and restarts for the next row; within an order the
    // sine comes before the cosine.
    Eigen::Index col = 0;
    for (const auto& s : seasons) {
      for (int n = 1; n <= s.fourier_order; ++n) {
        const double angle = 2.0 * std::numbers::pi * n * d / s.period_days;
        EXPECT_NEAR(x(static_cast<Eigen::Index>(i), col++), std::sin(angle), 1e-9) << s.name << n;
        EXPECT_NEAR(x(static_cast<Eigen::Index>(i), col++), std::cos(angle), 1e-9) << s.name << n;
      }
    }
  }
}

TEST(ProphetModelTest, NoiselessPiecewiseLinearDataGivesItsOwnTrend) {
  // 100 daily rows, the slope changes at row 41, which is a changepoint.
  const auto line = [](std::size_t i) {
    const double t = static_cast<double>(i);
    // The slope goes from 0.5 to 0.5 - 1.2 = -0.7 without a jump: rows 40, 41 and 42 give 30.0,
    // 30.5 and 29.8.
    return 10.0 + 0.5 * t - (i >= 41 ? 1.2 * (t - 41.0) : 0.0);
  };
  const Series s = make_series(100, k_ns_per_day, line);
  // Weekly is the one season that 100 daily rows would switch on. Left in, it could take up part
  // of the signal and the trend would no longer have to match the line by itself.
  const Model m = fitted(s, {{"weekly_seasonality", false}});
  ASSERT_TRUE(m.seasonalities().empty());
  const Forecast in = m.predict(s.ds);
  for (std::size_t i = 0; i < s.ds.size(); ++i) EXPECT_NEAR(in.trend[i], line(i), 1e-4) << "row " << i;
  const std::vector<TimeNs> later = {s.ds.back() + 10 * k_ns_per_day};
  // The last row is 99, so ten days later is row 109, where the line gives 10 + 54.5 - 1.2 * 68 =
  // -17.1. The slope after the last changepoint has to carry on unchanged.
  EXPECT_NEAR(m.predict(later).yhat[0], line(109), 1e-3);
  EXPECT_LT(m.params().sigma_obs, 1e-4);
}

TEST(ProphetModelTest, SearchAndExactSolveAgreeWhereTheDataDecide) {
  // A month of hourly rows: every parameter is well determined, so where the
  // search stops and the true maximum must give the same forecast.
  const Series s = make_series(720, k_hour, [](std::size_t i) {
    const double t = static_cast<double>(i);
    return 50.0 + 0.02 * t + 8.0 * std::sin(2.0 * std::numbers::pi * t / 24.0) + 1.5 * std::sin(1.3 * t);
  });
  // The two fits differ in the optimizer alone; the searched model keeps the default one.
  Settings exact_settings;
  exact_settings.optimizer = Optimizer::exact;
  Model exact(exact_settings);
  exact.fit(s.ds, s.y);
  const Model searched = fitted(s);
  std::vector<TimeNs> future;
  for (int h = 1; h <= 48; ++h) future.push_back(s.ds.back() + h * k_hour);
  const Forecast a = exact.predict(future);
  const Forecast b = searched.predict(future);
  // The tolerance is small beside the daily swing of 8 on either side, so a season or slope found
  // wrongly by one solver would show.
  for (std::size_t i = 0; i < future.size(); ++i) EXPECT_NEAR(a.yhat[i], b.yhat[i], 0.05) << "step " << i;
  EXPECT_NEAR(exact.params().sigma_obs, searched.params().sigma_obs, 1e-3 * exact.params().sigma_obs);
}

// The negative log posterior that the fit minimizes, at the model's
// parameters, without constant terms.
double negative_log_posterior(const Model& model) {
  const Params& p = model.params();
  const History& h = model.history();
  const double ys = model.y_scale();
  // Residuals are paired by index, while predict returns its times sorted; the sum is right
  // because the history is in ascending order too.
  const Forecast fc = model.predict(h.ds);
  double rss = 0.0;
  // Dividing by y_scale brings the residuals into the units of sigma_obs, which belongs to the
  // scaled series.
  for (std::size_t i = 0; i < h.ds.size(); ++i) rss += std::pow((h.y[i] - fc.yhat[i]) / ys, 2);
  // Normal priors with standard deviation 5 on k and m, hence the 25; the next line adds the
  // Laplace prior on the slope changes, whose absolute value has a kink at zero.
  double f = 0.5 * (p.k * p.k + p.m * p.m) / 25.0;
  for (const double d : p.delta) f += std::abs(d) / model.settings().changepoint_prior_scale;
  // The coefficients lie in one flat vector in the order of seasonalities(), two for each Fourier
  // order, so col must not restart between seasons.
  std::size_t col = 0;
  for (const auto& season : model.seasonalities()) {
    for (int j = 0; j < 2 * season.fourier_order; ++j, ++col) {
      f += 0.5 * p.beta[col] * p.beta[col] / (season.prior_scale * season.prior_scale);
    }
  }
  const double s2 = p.sigma_obs * p.sigma_obs;
  // The term 2 * s2 is a half-normal prior on sigma_obs with scale 0.5, since s2 / (2 * 0.25) = 2
  // * s2. The last two terms are the normal likelihood.
  return f + 2.0 * s2 + static_cast<double>(h.ds.size()) * std::log(p.sigma_obs) + rss / (2.0 * s2);
}

TEST(ProphetModelTest, SearchGoesOnPastAFailedLineSearch) {
  // Monthly rows over 25 years with sharp trend changes: line searches fail
  // at the kinks of the changepoint prior long before the search converges.
  const Series s = make_series(300, 30 * k_ns_per_day, [](std::size_t i) {
    const double t = static_cast<double>(i);
    // The pieces meet: 100 + 0.5 * 120 = 160 and 160 - 0.8 * 80 = 96, so the trend bends sharply
    // at rows 120 and 200 but never jumps. The sine of t * t below serves as repeatable noise.
    const double trend = t < 120 ? 100.0 + 0.5 * t : t < 200 ? 160.0 - 0.8 * (t - 120.0) : 96.0 + 1.2 * (t - 200.0);
    return trend + 6.0 * std::sin(2.0 * std::numbers::pi * t / 12.0) + 2.0 * std::sin(t * t);
  });
  // The posterior needs yhat alone, so drawing samples for the bounds would be wasted work.
  const ParamMap no_bounds{{"uncertainty_samples", std::int64_t{0}}};
  Settings exact_settings = Settings::from_params(no_bounds);
  exact_settings.optimizer = Optimizer::exact;
  Model exact(exact_settings);
  exact.fit(s.ds, s.y);
  const double best = negative_log_posterior(exact);
  const double searched = negative_log_posterior(fitted(s, no_bounds));
  // The exact solve is the minimum, so the search cannot come out below it; the small slack allows
  // for rounding.
  EXPECT_GE(searched, best - 1e-6);
  // The search stops by its tolerances a few units short of the maximum, as
  // the reference's does; stopping at the first failed line search left it
  // about 30 short here.
  EXPECT_LT(searched - best, 10.0);
}

TEST(ProphetModelTest, FutureTablesKeepTheTimeOfDay) {
  // The history ends at 14:05; a NaN row at the end still moves the start.
  Series s = make_series(100, 5 * k_minute, wiggle);
  // The hundred rows end at 99 * 5 minutes, or 08:15, so a start taken from the last row with a
  // value would differ visibly from 14:05.
  const TimeNs last = k_origin + 14 * k_hour + 5 * k_minute;
  s.ds.push_back(last);
  s.y.push_back(std::nan(""));
  const Model m = fitted(s);
  const auto thirty = m.make_future(30, k_ns_per_day);
  ASSERT_EQ(thirty.size(), 30u);
  // The first future time is one step after the last date; that date itself is not repeated.
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(thirty[i], last + static_cast<TimeNs>(i + 1) * k_ns_per_day);
  EXPECT_EQ(m.make_future(1, k_ns_per_day), std::vector<TimeNs>{last + k_ns_per_day});
  const auto with_history = m.make_future(2, k_hour, true);
  // The history part counts dates, not usable rows: 101 with the NaN row, plus 2 new ones.
  EXPECT_EQ(with_history.size(), s.ds.size() + 2);
  EXPECT_EQ(with_history.front(), s.ds.front());
}

TEST(ProphetModelTest, PredictionSortsTimesAndRepeatsItsBounds) {
  const Series s = make_series(24 * 20, k_hour, [](std::size_t i) {
    return 5.0 + std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 24.0) + 0.1 * std::cos(1.3 * static_cast<double>(i) * static_cast<double>(i));
  });
  const Model m = fitted(s, {{"interval_width", 0.9}});
  // Deliberately out of order, with one time inside the history, to show that results come back by
  // time and must be matched through ds, not through the position in the request.
  const std::vector<TimeNs> ask = {s.ds.back() + 3 * k_hour, s.ds[100], s.ds.back() + k_hour};
  const Forecast a = m.predict(ask);
  const Forecast b = m.predict(ask);
  EXPECT_EQ(a.ds, (std::vector<TimeNs>{s.ds[100], ask[2], ask[0]}));
  // Equal to the bit, so the draws behind the bounds must start from the same state in each call
  // and leave nothing behind in the model.
  EXPECT_EQ(a.yhat_lower, b.yhat_lower);
  EXPECT_EQ(a.yhat_upper, b.yhat_upper);
  const double noise = m.params().sigma_obs * m.y_scale();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_LT(a.yhat_lower[i], a.yhat[i]);
    EXPECT_GT(a.yhat_upper[i], a.yhat[i]);
    EXPECT_NEAR(a.yhat[i], a.trend[i] + a.additive_terms[i], 1e-9);
  }
  // Inside the history the band is the noise alone: 90% of a normal.
  EXPECT_NEAR(a.yhat_upper[0] - a.yhat_lower[0], 2 * 1.6449 * noise, 0.1 * 2 * 1.6449 * noise);
  // Future trend changes are not drawn for a time within the history, so the trend's lower bound
  // collapses onto the trend.
  EXPECT_EQ(a.trend_lower[0], a.trend[0]);
  ASSERT_EQ(a.components.size(), 2u);
  // Components are ordered by name, unlike seasonalities(), which puts weekly before daily.
  EXPECT_EQ(a.components[0].name, "daily");
  EXPECT_EQ(a.components[1].name, "weekly");
}

TEST(ProphetModelTest, JsonRoundTripForecastsTheSame) {
  const Series s = make_series(24 * 30, k_hour, [](std::size_t i) {
    return 100.0 + 3.0 * std::sin(static_cast<double>(i) / 3.0) + 0.05 * static_cast<double>(i);
  });
  const Model m = fitted(s, {{"changepoint_prior_scale", 0.2}});
  const Model back = Model::from_json(m.to_json());
  EXPECT_EQ(back.settings(), m.settings());
  EXPECT_EQ(back.seasonalities(), m.seasonalities());
  EXPECT_EQ(back.changepoints(), m.changepoints());
  EXPECT_EQ(back.history_dates(), m.history_dates());
  const auto future = m.make_future(30, k_ns_per_day);
  EXPECT_EQ(back.make_future(30, k_ns_per_day), future);
  const Forecast a = m.predict(future);
  const Forecast b = back.predict(future);
  EXPECT_EQ(a.yhat, b.yhat);
  // Equal bounds need more than equal parameters: whatever the sampling depends on must survive
  // the text as well.
  EXPECT_EQ(a.yhat_lower, b.yhat_lower);
  EXPECT_EQ(a.yhat_upper, b.yhat_upper);
  // Writing the loaded model again gives the same text, so no number loses digits on the way.
  EXPECT_EQ(back.to_json(), m.to_json());
}

// The model text with one of its embedded tables (a JSON string) rewritten.
std::string with_table(const std::string& model_json, const char* table,
                       const std::function<std::string(std::string)>& rewrite) {
  // The table is JSON inside a JSON string, so get() removes the outer escaping before the rewrite
  // and dump() puts it back after.
  nlohmann::json j = nlohmann::json::parse(model_json);
  j[table] = rewrite(j[table].get<std::string>());
  return j.dump();
}

TEST(ProphetModelTest, EmbeddedTablesInAnotherLayoutLoadTheSame) {
  // Another writer spaces the embedded tables differently; such a model is
  // read by the general parser and must come out the same.
  const Model m = fitted(make_series(24 * 10, k_hour, wiggle));
  const std::string ours = m.to_json();
  std::string other = ours;
  for (const char* table : {"history", "history_dates", "changepoints"}) {
    // An indent of 1 adds line breaks and spaces but leaves the values alone.
    other = with_table(other, table, [](const std::string& text) { return nlohmann::json::parse(text).dump(1); });
  }
  // Without this check, a rewrite that changed nothing would let the test pass without reaching
  // the general parser.
  ASSERT_NE(other, ours);
  const Model back = Model::from_json(other);
  EXPECT_EQ(back.history().ds, m.history().ds);
  EXPECT_EQ(back.history().y, m.history().y);
  EXPECT_EQ(back.history_dates(), m.history_dates());
  EXPECT_EQ(back.changepoints(), m.changepoints());
  EXPECT_EQ(back.to_json(), ours);
}

TEST(ProphetModelTest, DamagedEmbeddedTablesAreRefused) {
  const std::string ours = fitted(make_series(48, k_hour, wiggle)).to_json();
  const auto replace_first = [](std::string from, std::string to) {
    // The strings are moved into the closure because it outlives the call that made it. Text
    // without the pattern comes back unchanged, which the ASSERT_NE in the loop below turns into a
    // failure.
    return [from = std::move(from), to = std::move(to)](std::string text) {
      const auto at = text.find(from);
      return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
  };
  struct Case {
    const char* table;
    std::function<std::string(std::string)> rewrite;
  };
  const Case cases[] = {
      {"history", replace_first(R"("y":)", R"("y":"x",)")},
      {"history",
       [](std::string text) {
         // The key with its quotes and colon is 4 characters long, so value points at the first
         // digit; what stands up to the next comma becomes nan, which JSON does not allow as a
         // number.
         const auto value = text.find(R"("y":)") + 4;
         return text.replace(value, text.find(',', value) - value, "nan");
       }},
      {"history", replace_first(R"("ds":"2020-01-01)", R"("ds":"2020-13-01)")},
      {"history", [](std::string text) { return text.substr(0, text.size() - 7); }},
      {"history_dates", replace_first(R"("2020-01-01T)", R"("2020-01-01X)")},
      {"history_dates", [](std::string text) { return text.substr(0, text.size() - 2); }},
  };
  for (const auto& c : cases) {
    const std::string damaged = with_table(ours, c.table, c.rewrite);
    ASSERT_NE(damaged, ours) << c.table;
    EXPECT_THROW((void)Model::from_json(damaged), std::invalid_argument) << c.table;
  }
}

TEST(ProphetModelTest, IntervalOfOneTimeIsPredictsToTheBit) {
  // A long history draws few trend changes per future row, a short one
  // many; times within the history draw none.
  for (const std::size_t rows : {48u, 24u * 30u}) {
    const Model m = fitted(make_series(rows, k_hour, wiggle));
    const TimeNs last = m.history_dates().back();
    // The times straddle the end of the history: its first row, an instant 11 ns off the grid, the
    // last date, 1 ns after it, and then near and far futures.
    for (const TimeNs at : {k_origin, k_origin + 7 * k_hour + 11, last, last + 1, last + k_hour, last + 90 * k_ns_per_day}) {
      const TimeNs one[] = {at};
      const Forecast fc = m.predict(one);
      const auto [lower, upper] = m.predict_interval(at);
      EXPECT_EQ(lower, fc.yhat_lower[0]) << rows << " rows, at " << at;
      EXPECT_EQ(upper, fc.yhat_upper[0]) << rows << " rows, at " << at;
    }
  }
  // With no samples there is nothing to take bounds from, so the call throws instead of returning
  // an empty interval.
  EXPECT_THROW((void)fitted(make_series(48, k_hour, wiggle), {{"uncertainty_samples", 0}}).predict_interval(k_origin),
               std::logic_error);
}

TEST(ProphetModelTest, ModelWithoutItsHistoryPredictsTheSameAndReadsTheRowsOnlyWhenAsked) {
  Series s = make_series(24 * 20, k_hour, wiggle);
  // From here the two lists differ in length: 480 dates but 479 rows, and both have to come back
  // from the bytes.
  s.y[7] = std::nan("");  // a date without a row
  std::vector<double> cap(s.ds.size(), 9.5);
  Model m(Settings::from_params({}));
  m.fit(s.ds, s.y, {}, cap);
  const std::string bytes = m.history_bytes();
  // The limit is 480 * 20 = 9600 bytes, less than three plain 8-byte columns for ds, y and cap
  // would take.
  EXPECT_LT(bytes.size(), s.ds.size() * 20);  // ds and dates take a byte a row on a grid

  int reads = 0;
  // The callback refers to reads and bytes in this scope, so both must outlive lazy.
  const Model lazy = Model::from_json(m.parameters_json(), [&] {
    ++reads;
    return bytes;
  });
  const auto future = m.make_future(10, k_ns_per_day);
  EXPECT_EQ(lazy.make_future(10, k_ns_per_day), future);
  EXPECT_EQ(lazy.last_date(), m.history_dates().back());
  const Forecast a = m.predict(future);
  const Forecast b = lazy.predict(future);
  EXPECT_EQ(b.yhat, a.yhat);
  EXPECT_EQ(b.yhat_lower, a.yhat_lower);
  EXPECT_EQ(b.yhat_upper, a.yhat_upper);
  // This has to stand before the first call to history(): it shows that loading, future dates,
  // forecasts and bounds get by on the parameters alone.
  EXPECT_EQ(reads, 0);
  const std::size_t light = lazy.memory_bytes();
  EXPECT_LT(light, 16u * 1024u);

  EXPECT_EQ(lazy.history().ds, m.history().ds);
  EXPECT_EQ(lazy.history().y, m.history().y);
  EXPECT_EQ(lazy.history().cap, m.history().cap);
  EXPECT_EQ(lazy.history_dates(), m.history_dates());
  EXPECT_EQ(lazy.to_json(), m.to_json());
  // Several accessors needed the rows, yet the callback ran once, so the decoded history is kept
  // in the model. The memory check after it sees the same thing: growth of more than 480 * 24 =
  // 11520 bytes.
  EXPECT_EQ(reads, 1);
  EXPECT_GT(lazy.memory_bytes(), light + s.ds.size() * 24);

  // A text without its history and without a callback to supply it is refused at load, not at the
  // first use.
  EXPECT_THROW((void)Model::from_json(m.parameters_json()), std::invalid_argument);
}

TEST(ProphetModelTest, ForeignOrDamagedHistoryIsRefusedWhenRead) {
  const Model m = fitted(make_series(48, k_hour, wiggle));
  const std::string good = m.history_bytes();
  // Well-formed bytes, but from a fit of 49 rows; being decodable is not enough, they must belong
  // to these parameters.
  const std::string other = fitted(make_series(49, k_hour, wiggle)).history_bytes();
  std::string flipped = good;
  // One flipped bit in the middle leaves the length as it was, so the contents have to be verified
  // too.
  flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 1);
  for (const std::string& bytes : {other, flipped, good.substr(0, good.size() - 1), std::string("PRHIST01"),
                                   std::string()}) {
    // Loading succeeds even with bad bytes, since they are not looked at yet; the exception comes
    // from history().
    const Model lazy = Model::from_json(m.parameters_json(), [bytes] { return bytes; });
    EXPECT_THROW((void)lazy.history(), std::invalid_argument) << bytes.size();
  }
}

TEST(ProphetModelTest, ConstantSeriesForecastsItsValue) {
  // The 49-hour span is enough for a daily season, so this also shows that season and trend add
  // nothing to a flat series, and that scaling copes with values that do not vary.
  const Model m = fitted(make_series(50, k_hour, [](std::size_t) { return 7.5; }));
  const Forecast f = m.predict(m.make_future(3, k_hour));
  for (const double v : f.yhat) EXPECT_DOUBLE_EQ(v, 7.5);
}

TEST(ProphetModelTest, BadInputIsRefused) {
  const Series good = make_series(10, k_hour, wiggle);
  Model m;
  const std::vector<double> short_y(good.y.begin(), good.y.end() - 1);
  EXPECT_THROW(m.fit(good.ds, short_y), std::invalid_argument);
  std::vector<double> inf_y = good.y;
  inf_y[3] = INFINITY;
  EXPECT_THROW(m.fit(good.ds, inf_y), std::invalid_argument);
  std::vector<double> nan_y(good.y.size(), std::nan(""));
  // One usable value remains once the NaN rows are dropped, and a trend needs at least two.
  nan_y[0] = 1.0;
  EXPECT_THROW(m.fit(good.ds, nan_y), std::invalid_argument);
  // Identical times span nothing, so there is no length to scale time by.
  const std::vector<TimeNs> same(good.ds.size(), good.ds[0]);
  EXPECT_THROW(m.fit(same, good.y), std::invalid_argument);
  // The four refused fits must leave the model unfitted, so predict and to_json still throw, and
  // the same object then accepts good data below. A wrong call order gives logic_error, bad data
  // invalid_argument.
  EXPECT_THROW((void)m.predict(good.ds), std::logic_error);
  EXPECT_THROW((void)m.to_json(), std::logic_error);
  m.fit(good.ds, good.y);
  EXPECT_THROW(m.fit(good.ds, good.y), std::logic_error);
  // The first text breaks off before its closing brace; the second parses but lacks the other
  // fields of a model. Callers see the same exception type for both.
  EXPECT_THROW((void)Model::from_json("{\"growth\": 1"), std::invalid_argument);
  EXPECT_THROW((void)Model::from_json("{\"growth\": \"linear\"}"), std::invalid_argument);
}

}  // namespace
}  // namespace prophet
