#pragma once

// What the parts of the forest (parameters, scoring, fitting, the model
// file) share and the public header does not show.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "iforest/iforest.hpp"

namespace iforest::detail {

inline constexpr std::int64_t k_ns_per_hour = 3'600'000'000'000LL;
inline constexpr std::int64_t k_ns_per_day = 24 * k_ns_per_hour;
inline constexpr std::int64_t k_ns_per_week = 7 * k_ns_per_day;
// Deep enough for any subsample a caller can reasonably ask for, small
// enough that a corrupt height cannot ask for a huge allocation.
inline constexpr int k_max_height = 24;
inline constexpr int k_max_inputs = 255;

struct FeatureInfo {
  Feature feature;
  std::string_view name;
  int width;  // inputs it contributes
};

// Indexed by the feature's code, which the model file stores.
inline constexpr std::array<FeatureInfo, 6> k_features{{
    {Feature::y, "y", 1},
    {Feature::time_of_day, "time_of_day", 2},
    {Feature::hour, "hour", 1},
    {Feature::day_of_week, "day_of_week", 1},
    {Feature::day_residual, "day_residual", 1},
    {Feature::week_residual, "week_residual", 1},
}};

const FeatureInfo& info(Feature feature);

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

inline std::int64_t ns_of_day(std::int64_t ds) { return ds - floor_div(ds, k_ns_per_day) * k_ns_per_day; }
inline int hour_of_day(std::int64_t ds) { return static_cast<int>(ns_of_day(ds) / k_ns_per_hour); }
// 1970-01-01 was a Thursday; Monday is 0.
inline int day_of_week(std::int64_t ds) {
  std::int64_t day = floor_div(ds, k_ns_per_day);
  return static_cast<int>(((day + 3) % 7 + 7) % 7);
}
inline int hour_of_week(std::int64_t ds) { return day_of_week(ds) * 24 + hour_of_day(ds); }

// Average path length of an unsuccessful search in a binary search tree of
// n items, with the harmonic number approximated by ln + Euler's constant,
// as the published forest does.
double average_path(std::size_t n);

// Height of a complete tree with room for `psi` leaves.
int height_for(std::size_t psi);

// A normalised input at the precision the trees compare at; values beyond
// float's range stay at its ends instead of becoming infinite.
inline float to_input(double z) {
  constexpr double lim = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(z, -lim, lim));
}

// Scores `rows` row-major rows of `stride` inputs into `out`, split over at
// most `workers` threads; each row's score does not depend on the split.
void score_matrix(const std::vector<Pipeline::Tree>& trees, int height, std::size_t psi, const float* x,
                  std::size_t stride, std::size_t rows, double* out, int workers);

// The labelling threshold for the training scores: the (1 - contamination)
// quantile, linearly interpolated between the order statistics around
// (1 - contamination) * (n - 1), as numpy's default percentile; a negative
// contamination ("auto") gives the fixed 0.5. `scores` is not empty.
double fit_threshold(std::vector<double> scores, double contamination);

}  // namespace iforest::detail
