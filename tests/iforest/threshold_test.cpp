#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal.hpp"

namespace {

// Each expected threshold is worked out by hand from numpy's default
// percentile: sort the scores, take position (1 - contamination) * (n - 1)
// and interpolate linearly between the two order statistics around it.
// Scores and fractions are multiples of powers of two, so every value is
// exact and the comparison can be too. The cases tell linear interpolation
// apart from the lower, higher, nearest and midpoint rules.
TEST(IForestThresholdTest, IsTheInterpolatedQuantileOfTheTrainingScores) {
  struct Case {
    std::vector<double> scores;
    double contamination;
    double threshold;
  };
  const std::vector<Case> cases{
      // position 0.75 of {0.25, 0.75}: 0.25 + 0.75 * 0.5
      {{0.75, 0.25}, 0.25, 0.625},
      // position 3.5 of {0.25, 0.5, 0.5, 0.75, 1}: halfway from 0.75 to 1
      {{0.5, 1.0, 0.25, 0.75, 0.5}, 0.125, 0.875},
      // position 1.5 of {0.25, 0.5, 0.75}
      {{0.75, 0.25, 0.5}, 0.25, 0.625},
      // position 6.25 of 0.375 .. 0.875 in steps of 1/16: 0.75 + 0.25 / 16
      {{0.875, 0.375, 0.8125, 0.4375, 0.75, 0.5, 0.6875, 0.5625, 0.625}, 0.21875, 0.765625},
      // position 6 lands on the 7th smallest: nothing to interpolate
      {{0.875, 0.375, 0.8125, 0.4375, 0.75, 0.5, 0.6875, 0.5625, 0.625}, 0.25, 0.75},
      // no contamination: the largest score; all of it: the smallest
      {{0.5, 0.75, 0.25}, 0.0, 0.75},
      {{0.5, 0.75, 0.25}, 1.0, 0.25},
      // one score, or all equal
      {{0.4375}, 0.125, 0.4375},
      {{0.5, 0.5, 0.5, 0.5}, 0.375, 0.5},
      // "auto" is stored as a negative fraction: the fixed threshold
      {{0.75, 0.25}, -1.0, 0.5},
  };
  for (const Case& c : cases) {
    std::string scores;
    for (double s : c.scores) scores += std::to_string(s) + " ";
    EXPECT_EQ(iforest::detail::fit_threshold(c.scores, c.contamination), c.threshold)
        << "scores " << scores << "contamination " << c.contamination;
  }
}

}  // namespace
