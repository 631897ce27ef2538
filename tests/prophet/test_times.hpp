#pragma once

#include <vector>

#include "prophet/model.hpp"

namespace prophet::test {

inline constexpr TimeNs k_hour = 3600 * k_ns_per_second;
// 2020-01-01 00:00, a Wednesday.
inline constexpr TimeNs k_origin = 18262 * k_ns_per_day;

// `from`, `from + step`, ... up to `to` inclusive.
inline std::vector<TimeNs> grid(TimeNs from, TimeNs to, TimeNs step) {
  std::vector<TimeNs> out;
  for (TimeNs t = from; t <= to; t += step) out.push_back(t);
  return out;
}

}  // namespace prophet::test
