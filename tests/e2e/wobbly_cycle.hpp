#pragma once

#include <cmath>
#include <cstdint>

namespace virn::e2e {

// What a module reports at epoch second `t` (one value per 300 s step): a
// daily cycle between 30 and 50 with a fixed pseudo-random wobble of up to
// 1.5 either way, the same on every run. A model trained on a noiseless
// cycle would find its own extremes odd.
inline double wobbly_cycle(std::int64_t t) {
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(t / 300) * 2654435761u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return 40.0 + 10.0 * std::sin(2 * M_PI * static_cast<double>(t % 86400) / 86400.0) +
         (static_cast<double>(x % 3001) / 1000.0 - 1.5);
}

}  // namespace virn::e2e
