/*
 * Checks that floor_div rounds down for either sign, where C++ division truncates: -7 / 2 gives
 * -4, not -3, and -1 / 86400 gives -1, not 0.
 */
#include "util/floor_div.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace virn {
namespace {

TEST(FloorDivTest, RoundsTowardMinusInfinity) {
  struct Case {
    std::int64_t a, b, quotient;
  };
  const Case cases[] = {{7, 2, 3}, {-7, 2, -4}, {-8, 2, -4}, {0, 5, 0}, {-1, 86'400, -1}, {86'399, 86'400, 0}, {7, -2, -4}};
  for (const Case& c : cases) EXPECT_EQ(floor_div(c.a, c.b), c.quotient) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace virn
