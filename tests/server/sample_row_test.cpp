/*
 * Checks how raw column values become doubles, integers and timestamps. The conversions run on
 * hand-made values, so no database is needed. Accepted texts are compared with an exact result,
 * while null, malformed texts and a timestamp where a number is due must throw
 * std::invalid_argument.
 */
#include "server/sample_row.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace virn {
namespace {

TEST(SampleValueTest, ConvertsNumbersAndNumericTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    DbValue datos;
    double expected;
  } cases[] = {
      {std::int64_t{12}, 12.0},
      {2.5, 2.5},
      {Decimal{"-3.250"}, -3.25},
      {std::string("42"), 42.0},
      {std::string("  7.5\t\n"), 7.5},
      {std::string("+1e3"), 1000.0},
      {std::string("-.5"), -0.5},
      {std::string("5."), 5.0},
      {std::string("1E-2"), 0.01},
      {std::string("inf"), inf},
      {std::string("-Infinity"), -inf},
      {std::string("+INF"), inf},
      {std::string("1e999"), inf},
  };
  // A text beyond the range of a double is accepted as infinity: 1e999 lies far above the largest
  // finite value, about 1.8e308.
  for (const auto& c : cases) {
    EXPECT_EQ(sample_value(c.datos), c.expected) << "case expecting " << c.expected;
  }
  // NaN compares unequal even to itself, so these texts cannot join the table above, which is
  // checked with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(sample_value(std::string(" NaN "))));
  EXPECT_TRUE(std::isnan(sample_value(std::string("-nan"))));
}

TEST(SampleValueTest, RefusesEverythingElseNamingTheText) {
  for (const char* bad : {"", "   ", "abc", "12abc", "0x1A", "1,5", "1e", "e5", ".", "+", "nan(1)", "infinit",
                          "1 2", "--1"}) {
    try {
      sample_value(std::string(bad));
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const std::invalid_argument& e) {
      // The quotes are part of the search, so an empty text must show up as '' and blanks must
      // come back untrimmed.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + bad + "'"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(sample_value(DbValue{}), std::invalid_argument);
  EXPECT_THROW(sample_value(Timestamp{}), std::invalid_argument);
}

TEST(SampleRowTest, IntegerAndTimestampColumns) {
  EXPECT_EQ(integer_column(std::int64_t{57}, "id"), 57);
  EXPECT_EQ(integer_column(std::string(" 300 "), "module_interval"), 300);
  EXPECT_EQ(integer_column(Decimal{"60"}, "module_interval"), 60);
  EXPECT_THROW(integer_column(DbValue{}, "module_interval"), std::invalid_argument);
  EXPECT_THROW(integer_column(std::string("5m"), "module_interval"), std::invalid_argument);
  // Twenty nines exceed the largest signed 64-bit value, 9223372036854775807, so the conversion
  // must refuse rather than wrap or clamp.
  EXPECT_THROW(integer_column(std::string("99999999999999999999"), "module_interval"), std::invalid_argument);

  EXPECT_EQ(timestamp_column(std::string("2024-01-02 03:04:05"), "timestamp").to_text(), "2024-01-02 03:04:05");
  EXPECT_THROW(timestamp_column(std::string("yesterday"), "timestamp"), std::invalid_argument);
  EXPECT_THROW(column(Row{}, "datos"), std::invalid_argument);
}

}  // namespace
}  // namespace virn
