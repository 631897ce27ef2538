/*
 * Compares format_double's text for chosen doubles with the exact form expected.
 */
#include "util/number_text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace virn {
namespace {

TEST(FormatDoubleTest, MatchesTheLogAndEventForm) {
  // Whole numbers keep ".0", and -0.0 its sign. Exponents take over below 0.0001 and from 1e16,
  // with at least two digits: 0.00001 is "1e-05", while 1e15 is written out. The digits are the
  // fewest that read back as the same value.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {12.0, "12.0"},
      {-12.0, "-12.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {0.0000123, "1.23e-05"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456.789, "123456.789"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text) << "value " << c.text;
  }
}

}  // namespace
}  // namespace virn
