/*
 * Checks which texts parse_duration turns into a span, and that a refused text is quoted in the
 * std::invalid_argument it throws.
 */
#include "util/duration.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace virn {
namespace {

using namespace std::chrono_literals;

// Fractions and leading zeros are allowed: "1.5d" is 1.5 times 24h, or 36h.
TEST(DurationTest, ParsesUnits) {
  const struct {
    const char* text;
    Duration expected;
  } cases[] = {
      {"30d", 30 * 24h},
      {"900d", 900 * 24h},
      {"300s", 300s},
      {"0s", 0s},
      {"2h", 2h},
      {"15min", 15min},
      {"250ms", 250ms},
      {"1.5d", 36h},
      {"0.001s", 1ms},
      {"007d", 7 * 24h},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_duration(c.text), c.expected) << c.text;
  }
}

TEST(DurationTest, RejectsAndQuotesBadText) {
  // Number and unit must touch and the unit must match exactly: "min" is known, "m" is not.
  // "200000d" is well formed, so it is refused for its size alone.
  for (const char* text : {"", "d", "30", "30 d", " 30d", "-5d", "+5d", "30D", "30m", "30days", "1e3s", "5.d.",
                           ".s", "99999999999999999999d", "200000d"}) {
    try {
      parse_duration(text);
      ADD_FAILURE() << "accepted \"" << text << '"';
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find('"' + std::string(text) + '"'), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace virn
