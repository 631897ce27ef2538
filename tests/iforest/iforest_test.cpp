/*
 * Checks the isolation forest pipeline from fitting through scoring and labelling to the saved
 * model. Seeded generators build tables of times and values, Pipeline::fit turns them into a
 * model, and the tests hold its score and predict results against training rows or probes whose
 * verdict is known in advance. The storage tests work on serialized bytes: they load them back,
 * cut, flip or rewrite them, and expect an equal model, an Error, or at least a score within 0 to
 * 1.
 */
#include "iforest/iforest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace {

using iforest::Error;
using iforest::Feature;
using iforest::Params;
using iforest::Pipeline;
using iforest::Table;

constexpr std::int64_t k_second = 1'000'000'000LL;
constexpr std::int64_t k_minute = 60 * k_second;
constexpr std::int64_t k_hour = 60 * k_minute;
// 2024-01-01 00:00:00, a Monday.
constexpr std::int64_t k_monday = 1'704'067'200'000'000'000LL;

// Five-minute samples of a noisy daily cycle: high by day, low at night.
Table daily_cycle(int days, unsigned seed = 7) {
  Table t;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (int i = 0; i < days * 288; ++i) {
    std::int64_t ds = k_monday + i * 5 * k_minute;
    double hour = static_cast<double>((ds / k_hour) % 24);
    t.ds.push_back(ds);
    // The sine is -1 at hour 0, 0 at 6 and 1 at 12, which puts y near 20 at midnight, 50 at six
    // and 80 at noon.
    t.y.push_back(50.0 + 30.0 * std::sin((hour - 6.0) / 24.0 * 2.0 * M_PI) + noise(rng));
  }
  return t;
}

Table gaussian(std::size_t n, unsigned seed = 3) {
  Table t;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(10.0, 2.0);
  for (std::size_t i = 0; i < n; ++i) {
    t.ds.push_back(k_monday + static_cast<std::int64_t>(i) * 5 * k_minute);
    t.y.push_back(noise(rng));
  }
  return t;
}

// Values spread evenly over 50-55, `rows` of them `step` apart: a metric
// that has been running for a short while.
Table steady(std::size_t rows, std::int64_t step, unsigned seed = 5) {
  Table t;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(50.0, 55.0);
  for (std::size_t i = 0; i < rows; ++i) {
    t.ds.push_back(k_monday + static_cast<std::int64_t>(i) * step);
    t.y.push_back(value(rng));
  }
  return t;
}

Params y_only(double contamination = 0.05) {
  Params p;
  p.features = {Feature::y};
  p.contamination = contamination;
  return p;
}

TEST(IForestTest, ObviousOutlierScoresHighest) {
  Table t = gaussian(300);
  t.y[123] = 40.0;
  Pipeline model = Pipeline::fit(t, y_only());
  std::vector<double> s = model.score(t);
  // max_element returns the first of equal maxima, so a tie with an earlier row would fail here.
  EXPECT_EQ(std::max_element(s.begin(), s.end()) - s.begin(), 123);
  EXPECT_GT(s[123], 0.7);
  EXPECT_TRUE(model.predict(t.ds[0], 40.0));
  EXPECT_FALSE(model.predict(t.ds[0], 10.0));
  EXPECT_LT(model.score(t.ds[0], 10.0), 0.5);
  EXPECT_EQ(model.subsample_size(), 256U);
}

// The threshold is a quantile of the training scores, so about a share c of them lies above it.
// The tolerance of 0.005 is 20 of 4000 rows: for c = 0.01, 20 to 60 labels pass.
TEST(IForestTest, ContaminationLabelsThatShareOfTrainingRows) {
  const Table t = gaussian(4000);
  for (double c : {0.01, 0.05, 0.1, 0.25}) {
    Pipeline model = Pipeline::fit(t, y_only(c));
    std::vector<int> labels = model.predict(t);
    double share = static_cast<double>(std::count(labels.begin(), labels.end(), 1)) / 4000.0;
    EXPECT_NEAR(share, c, 0.005) << "contamination " << c;
  }
}

// "auto" sets a fixed threshold of 0.5 instead of a quantile. NaN needs a case of its own because
// it fails every ordered comparison, and a plain check for below 0 or above 1 would let it
// through.
TEST(IForestTest, ContaminationAutoOrOutsideUnitRange) {
  Params p = Params::from_map({{"contamination", std::string("auto")}}, y_only());
  EXPECT_EQ(Pipeline::fit(gaussian(500), p).threshold(), 0.5);
  for (double c : {-0.05, 1.2, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(Pipeline::fit(gaussian(50), y_only(c)), Error) << c;
  }
}

TEST(IForestTest, ConstantSeriesLabelsNoTrainingRowButAJump) {
  Table t = gaussian(200);
  struct Case {
    double level;
    double rounding;  // still the constant value
    double jump;      // a change
  };
  // What counts as unchanged grows with the level: 1e-3 is rounding at -2e6 but a jump at 3.0.
  // Level 0.0 shows that some absolute slack is needed, since a tolerance relative to 0 would be 0
  // and flag 1e-13.
  for (const Case& c : std::vector<Case>{{3.0, 1e-13, 1e-3}, {0.0, 1e-13, 1e-3}, {-2e6, 1e-3, 1e-2}}) {
    std::fill(t.y.begin(), t.y.end(), c.level);
    Pipeline model = Pipeline::fit(t, y_only(0.1));
    std::vector<int> labels = model.predict(t);
    // With equal scores the quantile is that same score, and a label needs a score strictly above
    // it, so a contamination of 0.1 labels no row.
    EXPECT_EQ(std::count(labels.begin(), labels.end(), 1), 0) << c.level;
    // Every tree is one leaf: a jump scores like any training row, and only
    // the range of y tells it apart.
    EXPECT_EQ(model.score(t.ds[0], c.level + 1000.0), model.score(t.ds[0], c.level)) << c.level;
    for (double sign : {1.0, -1.0}) {
      EXPECT_FALSE(model.predict(t.ds[0], c.level)) << c.level;
      EXPECT_FALSE(model.predict(t.ds[0], c.level + sign * c.rounding)) << c.level;
      EXPECT_TRUE(model.predict(t.ds[0], c.level + sign * c.jump)) << c.level;
    }
  }
}

// The value 78 is common around noon, so y alone can't expose it. Paired with midnight, where the
// cycle sits near 20, it stands out, and twelve hours later it is normal again.
TEST(IForestTest, TimeOfDayCatchesValueAtTheWrongHour) {
  const Table t = daily_cycle(28);
  const std::int64_t night = k_monday + 28 * 24 * k_hour + 0 * k_hour;  // midnight, value low
  const double daytime_value = 78.0;                                     // normal at noon
  Pipeline with_time = Pipeline::fit(t, Params{});
  Pipeline value_only = Pipeline::fit(t, y_only(0.1));
  EXPECT_TRUE(with_time.predict(night, daytime_value));
  EXPECT_FALSE(value_only.predict(night, daytime_value));
  EXPECT_FALSE(with_time.predict(night + 12 * k_hour, daytime_value));
}

// time_of_day needs two days of history and day_of_week fourteen, and the fit drops a feature that
// has less. y steps in when no feature is left, or in place of a dropped week_residual, as the
// three-day case shows; a dropped day_of_week next to y and hour adds nothing.
TEST(IForestTest, TimeFeaturesNeedTwoWholeCyclesOfHistory) {
  constexpr std::int64_t day = 24 * k_hour;
  struct Case {
    const char* features;
    std::int64_t span;
    std::vector<Feature> used;
  };
  const std::vector<Case> cases{
      {"y,time_of_day", 2 * day, {Feature::y, Feature::time_of_day}},
      {"y,time_of_day", 2 * day - k_second, {Feature::y}},
      {"y,hour,day_of_week", 13 * day, {Feature::y, Feature::hour}},
      {"y,time_of_day,day_of_week", 14 * day, {Feature::y, Feature::time_of_day, Feature::day_of_week}},
      {"time_of_day,day_of_week", day, {Feature::y}},
      {"day_residual,week_residual", 3 * day, {Feature::day_residual, Feature::y}},
      {"week_residual", 14 * day, {Feature::week_residual}},
  };
  for (const Case& c : cases) {
    Table t = steady(201, c.span / 200);
    // Pins the span exactly, since the division by 200 may lose a remainder and the cases turn on
    // a single second.
    t.ds.back() = t.ds.front() + c.span;
    Params p = Params::from_map({{"features", std::string(c.features)}});
    EXPECT_EQ(Pipeline::fit(t, p).features(), c.used) << c.features << " over " << c.span / k_second << " s";
  }
  // Only rows the fit uses count towards the history.
  Table t = steady(100, k_minute);
  // Counted by its time, this row would stretch the history beyond three days. Its NaN keeps it
  // out of the fit, which leaves 99 minutes and therefore y alone.
  t.ds.push_back(t.ds.back() + 3 * day);
  t.y.push_back(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(Pipeline::fit(t, Params{}).features(), std::vector<Feature>{Feature::y});
}

TEST(IForestTest, ShortHistoryDoesNotFlagNormalValuesAtNewHours) {
  Params p;
  p.contamination = 0.05;
  int flagged = 0;
  int judged = 0;
  for (unsigned seed = 1; seed <= 5; ++seed) {
    // 70 rows at 20 s cover 23 minutes, so every probe below falls at a time of day the model has
    // not seen.
    const Table t = steady(70, 20 * k_second, seed);
    p.random_state = seed;
    Pipeline model = Pipeline::fit(t, p);
    std::mt19937_64 rng(seed + 100);
    std::uniform_real_distribution<double> value(50.5, 54.5);
    for (int i = 1; i <= 24; ++i) {
      flagged += model.predict(t.ds.back() + i * k_hour + 17 * k_minute, value(rng));
      ++judged;
    }
  }
  // Five seeds with 24 probes each give 120 verdicts, of which at most 6 may be flagged.
  EXPECT_LE(flagged, judged * 0.05) << flagged << " of " << judged;
}

// A forest can't tell how far outside a value lies: it takes the same branches as the training
// extreme on that side and gets no higher a score. With contamination 0 the threshold is the
// highest training score, so only the rule on y_range can flag it.
TEST(IForestTest, ValueFarOutsideTheTrainingRangeIsAlwaysAnAnomaly) {
  for (const char* contamination : {"auto", "0", "0.001", "0.1"}) {
    for (std::int64_t seed = 0; seed < 20; ++seed) {
      iforest::ParamValue c = std::string(contamination);
      if (std::string(contamination) != "auto") c = std::stod(contamination);
      const Params p = Params::from_map({{"contamination", c}, {"random_state", seed}});
      const Table t = steady(60, k_second, static_cast<unsigned>(seed));
      const Pipeline model = Pipeline::fit(t, p);
      const std::string where = std::string("contamination ") + contamination + " seed " + std::to_string(seed);
      ASSERT_TRUE(model.y_range()) << where;
      const auto [lo, hi] = *model.y_range();
      EXPECT_EQ(lo, *std::min_element(t.y.begin(), t.y.end()));
      EXPECT_EQ(hi, *std::max_element(t.y.begin(), t.y.end()));
      const double width = hi - lo;
      const std::int64_t ds = t.ds.back() + k_second;
      Table probe;
      // The rule starts beyond one width from the range. For a range of 50 to 55 the last two
      // probes are 60.05 and 44.95, just past the limits of 60 and 45.
      for (double y : {5000.0, -5000.0, hi + 1.01 * width, lo - 1.01 * width}) {
        EXPECT_TRUE(model.predict(ds, y)) << where << " y " << y;
        probe.ds.push_back(ds);
        probe.y.push_back(y);
      }
      // Inside and near the range the forest alone decides.
      for (double y = lo - width; y <= hi + width; y += width / 16) {
        EXPECT_EQ(model.predict(ds, y), model.score(ds, y) > model.threshold()) << where << " y " << y;
        probe.ds.push_back(ds);
        probe.y.push_back(y);
      }
      std::vector<int> batch = model.predict(probe);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i] == 1, model.predict(probe.ds[i], probe.y[i])) << where << " y " << probe.y[i];
      }
    }
  }
}

TEST(IForestTest, FirstFormatFileLoadsAndJudgesAsBefore) {
  // Written by the first file format: 70 values of 50-55 at 20 s from
  // 2024-01-01 00:00, features y,time_of_day, 4 trees of 16 rows,
  // contamination 0.05. Scores and verdicts as that code gave them.
  const std::string path = VIRN_SOURCE_DIR "/tests/iforest/data/short_history_v1.caret";
  std::ifstream in(path, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(bytes.size(), 686U);
  const Pipeline model = Pipeline::load(path);
  // The history is only 23 minutes, yet time_of_day stays: the two-cycle rule belongs to fit and
  // isn't applied on load.
  EXPECT_EQ(model.features(), (std::vector<Feature>{Feature::y, Feature::time_of_day}));
  // This file carries no range of y, so the forest decides alone. That is why the last probe,
  // 5000.0, scores the same as 54.9 and is no anomaly.
  EXPECT_FALSE(model.y_range());
  EXPECT_EQ(model.threshold(), 0x1.316957270ab29p-1);
  struct Probe {
    std::int64_t after;
    double y;
    double score;
    bool anomaly;
  };
  const std::vector<Probe> probes{
      {10 * k_minute, 52.0, 0x1.ebfc9b2d417c6p-2, false},
      {6 * k_hour, 52.0, 0x1.0e1f80498a31dp-1, false},
      {13 * k_hour, 54.9, 0x1.265888a769d62p-1, false},
      {23 * k_hour, 5000.0, 0x1.265888a769d62p-1, false},
  };
  for (const Probe& probe : probes) {
    EXPECT_EQ(model.score(k_monday + probe.after, probe.y), probe.score) << probe.after / k_minute << " min";
    EXPECT_EQ(model.predict(k_monday + probe.after, probe.y), probe.anomaly) << probe.after / k_minute << " min";
  }
  // Loading must add nothing, such as a range of y, or the model would no longer write back the
  // same bytes.
  EXPECT_EQ(model.serialize(), bytes);
}

TEST(IForestTest, NonFiniteValuesAreLeftOutOfTheFitAndAlwaysAnomalous) {
  Table t = gaussian(300);
  t.y[5] = std::numeric_limits<double>::quiet_NaN();
  t.y[6] = std::numeric_limits<double>::infinity();
  Pipeline model = Pipeline::fit(t, y_only());
  for (double y : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_TRUE(model.predict(t.ds[0], y)) << y;
  }
  // Rows left out of the fit still get a label, so labels line up with the rows of t.
  std::vector<int> labels = model.predict(t);
  EXPECT_EQ(labels[5], 1);
  EXPECT_EQ(labels[6], 1);

  std::fill(t.y.begin(), t.y.end(), std::numeric_limits<double>::quiet_NaN());
  EXPECT_THROW(Pipeline::fit(t, y_only()), Error);
}

// cap is 100 in every row, so its mean equals each cell and a table without the column must give
// the same labels. A one-row score has no way to pass extras and uses the mean too.
TEST(IForestTest, ExtraColumnsAreInputsAndTakeTheirMeanWhenMissing) {
  Table t = gaussian(300);
  t.extra.push_back({"cap", std::vector<double>(300, 100.0)});
  Pipeline model = Pipeline::fit(t, y_only());
  Table bare = t;
  bare.extra.clear();
  EXPECT_EQ(model.predict(t), model.predict(bare));
  EXPECT_EQ(model.score(t)[17], model.score(t.ds[17], t.y[17]));
  t.extra[0].second.pop_back();
  EXPECT_THROW(Pipeline::fit(t, y_only()), Error);
}

// Comparing serialized bytes covers everything the model stores, not just its labels. The second
// half relies on the default seed being other than 43.
TEST(IForestTest, SameSeedSameModelOtherSeedOtherTrees) {
  const Table t = daily_cycle(3);
  Params p;
  EXPECT_EQ(Pipeline::fit(t, p).serialize(), Pipeline::fit(t, p).serialize());
  Params other = p;
  other.random_state = 43;
  EXPECT_NE(Pipeline::fit(t, p).serialize(), Pipeline::fit(t, other).serialize());
}

TEST(IForestTest, LoadedModelLabelsEveryRowAsTheSavedOne) {
  const Table train = daily_cycle(10);
  Table probe = daily_cycle(2, 99);
  for (std::size_t i = 0; i < probe.y.size(); i += 7) probe.y[i] *= 1.8;
  // Ten days are too short for day_of_week and week_residual, so the fit drops or replaces them,
  // and the loaded model must report the features really in use.
  for (const char* features : {"y,time_of_day", "y,hour,day_of_week", "week_residual,day_residual"}) {
    Params p = Params::from_map({{"features", std::string(features)}});
    Pipeline saved = Pipeline::fit(train, p);
    virn::testing::TempDir dir;
    virn::testing::write_file_bytes(dir / "model.caret", saved.serialize());
    Pipeline loaded = Pipeline::load((dir / "model.caret").string());
    EXPECT_EQ(loaded.predict(probe), saved.predict(probe)) << features;
    EXPECT_EQ(loaded.score(probe), saved.score(probe)) << features;
    EXPECT_EQ(loaded.serialize(), saved.serialize()) << features;
    EXPECT_EQ(loaded.features(), saved.features()) << features;
    EXPECT_EQ(loaded.y_range(), saved.y_range()) << features;
    std::vector<int> batch = loaded.predict(probe);
    for (std::size_t i = 0; i < probe.y.size(); i += 13) {
      EXPECT_EQ(loaded.predict(probe.ds[i], probe.y[i]), batch[i] == 1) << features << " row " << i;
    }
  }
}

TEST(IForestTest, DamagedModelBytesAreAClearError) {
  // Few trees and small samples keep the byte string short, since the loops below deserialize once
  // for each prefix and twice for each byte.
  Params p = Params::from_map({{"n_estimators", std::int64_t{3}}, {"max_samples", std::int64_t{8}}});
  const std::string bytes = Pipeline::fit(daily_cycle(1), p).serialize();
  for (std::size_t len = 0; len < bytes.size(); ++len) {
    try {
      Pipeline::deserialize(std::string_view(bytes).substr(0, len), "m.caret");
      ADD_FAILURE() << "truncated to " << len << " bytes loaded";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("m.caret"), std::string::npos) << e.what();
    }
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (unsigned char flip : {0x01, 0x80}) {
      std::string damaged = bytes;
      damaged[i] = static_cast<char>(static_cast<unsigned char>(damaged[i]) ^ flip);
      EXPECT_THROW(Pipeline::deserialize(damaged, "m.caret"), Error) << "byte " << i;
    }
  }
  EXPECT_THROW(Pipeline::deserialize(bytes + "x", "m.caret"), Error);
  EXPECT_THROW(Pipeline::load("/nonexistent/dir/m.caret"), Error);
}

// CRC-32 (IEEE) as the model file uses it, so that a test can damage the
// payload behind the checksum's back.
std::uint32_t crc32(std::string_view bytes) {
  // Must match the checksum in the model file exactly. Otherwise deserialize would refuse each
  // altered file at the checksum, and the test below would pass without reaching the payload.
  std::uint32_t c = 0xFFFFFFFFU;
  for (char ch : bytes) {
    // Without the cast a negative char would be sign-extended and disturb the upper 24 bits.
    c ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFU;
}

TEST(IForestTest, PayloadDamagedBehindTheChecksumLoadsSafelyOrFails) {
  Params p = Params::from_map({{"n_estimators", std::int64_t{2}},
                               {"max_samples", std::int64_t{4}},
                               {"features", std::string("y,day_residual")}});
  // Three days, so that the day profile is part of the file.
  Table t = daily_cycle(3);
  t.extra.push_back({"floor", std::vector<double>(t.y.size(), 0.0)});
  const std::string bytes = Pipeline::fit(t, p).serialize();
  constexpr std::size_t header = 20;
  // The file is a 20-byte header, the payload and 4 bytes of checksum over the payload alone.
  const std::size_t payload = bytes.size() - header - 4;
  for (std::size_t i = header; i < header + payload; ++i) {
    for (unsigned char value : {0x00, 0x01, 0x7F, 0xFF}) {
      std::string damaged = bytes;
      damaged[i] = static_cast<char>(value);
      const std::uint32_t crc = crc32(std::string_view(damaged).substr(header, payload));
      // Stored low byte first: k = 0 writes bits 0 to 7, k = 3 bits 24 to 31.
      for (int k = 0; k < 4; ++k) damaged[header + payload + k] = static_cast<char>(crc >> (8 * k));
      try {
        Pipeline loaded = Pipeline::deserialize(damaged, "m.caret");
        double s = loaded.score(t.ds[0], t.y[0]);
        // Some altered bytes may still give a loadable model. NaN fails both comparisons, so it is
        // caught here as well.
        EXPECT_TRUE(s >= 0.0 && s <= 1.0) << "byte " << i << " score " << s;
      } catch (const Error&) {
      }
    }
  }
}

TEST(IForestTest, HyperParameterMapIsChecked) {
  Params p = Params::from_map({{"n_estimators", std::int64_t{10}},
                               {"max_samples", 0.5},
                               {"max_features", std::int64_t{1}},
                               {"bootstrap", true},
                               {"random_state", std::int64_t{5}},
                               {"features", std::string("y, day_of_week")},
                               {"contamination", 0.2}});
  EXPECT_EQ(p.n_estimators, 10);
  EXPECT_EQ(p.max_samples_fraction, 0.5);
  EXPECT_TRUE(p.bootstrap);
  EXPECT_EQ(p.random_state, 5U);
  EXPECT_EQ(p.features, (std::vector<Feature>{Feature::y, Feature::day_of_week}));
  EXPECT_EQ(p.contamination, 0.2);
  Pipeline model = Pipeline::fit(gaussian(200), p);
  // A max_samples given as a double is a share of the rows: 0.5 of 200 is 100.
  EXPECT_EQ(model.subsample_size(), 100U);

  try {
    Params::from_map({{"n_estimator", std::int64_t{10}}});
    ADD_FAILURE() << "unknown name accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("'n_estimator'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("n_estimators, max_samples"), std::string::npos) << e.what();
  }
  // Types are strict, so the string "10" is no integer and the integer 1 no bool. Ranges are
  // checked as well, and a feature may be neither unknown nor repeated.
  const std::vector<std::pair<std::string, iforest::ParamValue>> bad{
      {"n_estimators", std::int64_t{0}},   {"n_estimators", std::string("10")},
      {"max_samples", std::string("all")}, {"max_samples", 1.5},
      {"max_features", 0.0},               {"bootstrap", std::int64_t{1}},
      {"random_state", std::int64_t{-1}},  {"features", std::string("y,ds")},
      {"features", std::string("y,y")},    {"contamination", 1.5},
  };
  for (const auto& [name, value] : bad) {
    try {
      Params::from_map({{name, value}});
      ADD_FAILURE() << name << " accepted a bad value";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("'" + name + "'"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
