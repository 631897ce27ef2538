#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "frame/frame.hpp"

namespace virn {

// Whether two values of one time are the same sample. A host keeps a
// module's latest state as text and its history as numbers, which may differ
// in the last digits (six decimals in the text against the full double), so
// values within a millionth (relative above 1) are one; NaN matches NaN.
inline bool same_sample_value(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (a == b) return true;
  const double scale = std::max({1.0, std::fabs(a), std::fabs(b)});
  return std::fabs(a - b) <= 1e-6 * scale;
}

// The samples a data table holds, by time and value, for checking many
// values at once (TavrixSeries::holds checks one). Time and value together
// identify a recorded sample: a local wall-clock time may come twice with
// different values (the autumn hour, a host clock set back).
class HeldSamples {
 public:
  // The rows of `data` timed at `from` (ns) or later; the older ones are
  // left out for callers that only ever ask about recent times.
  explicit HeldSamples(const frame::Frame& data, std::int64_t from = std::numeric_limits<std::int64_t>::min()) {
    const frame::Column* y = data.find("y");
    if (y == nullptr) return;
    for (std::size_t row = 0; row < data.rows(); ++row) {
      if (data.ds_is_valid(row) && data.ds()[row] >= from && y->is_valid(row)) {
        held_[data.ds()[row]].push_back(y->values[row]);
      }
    }
  }

  // Takes the sample in; false when it is held already.
  bool insert(std::int64_t ds, double y) {
    std::vector<double>& values = held_[ds];
    if (std::any_of(values.begin(), values.end(), [&](double held) { return same_sample_value(held, y); })) {
      return false;
    }
    values.push_back(y);
    return true;
  }

 private:
  std::map<std::int64_t, std::vector<double>> held_;
};

}  // namespace virn
