#pragma once

#include <cstdint>

namespace virn {

// Integer division rounded toward minus infinity, so that instants before
// 1970 and points before a grid's origin fall into the step that holds them
// (plain `/` rounds them toward zero, into the next step).
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

}  // namespace virn
