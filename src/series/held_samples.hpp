#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include "frame/frame.hpp"

namespace virn {

// The samples a data table holds, by time and value, for checking many
// values at once (TavrixSeries::holds checks one). Time and value together
// identify a recorded sample: a local wall-clock time may come twice with
// different values (the autumn hour, a host clock set back). NaN matches
// NaN, and -0 matches 0.
class HeldSamples {
 public:
  // The rows of `data` timed at `from` (ns) or later; the older ones are
  // left out for callers that only ever ask about recent times.
  explicit HeldSamples(const frame::Frame& data, std::int64_t from = std::numeric_limits<std::int64_t>::min()) {
    const frame::Column* y = data.find("y");
    if (y == nullptr) return;
    for (std::size_t row = 0; row < data.rows(); ++row) {
      if (data.ds_is_valid(row) && data.ds()[row] >= from && y->is_valid(row)) {
        held_.insert(key(data.ds()[row], y->values[row]));
      }
    }
  }

  // Takes the sample in; false when it is held already.
  bool insert(std::int64_t ds, double y) { return held_.insert(key(ds, y)).second; }

 private:
  static std::pair<std::int64_t, std::uint64_t> key(std::int64_t ds, double y) {
    if (std::isnan(y)) y = std::numeric_limits<double>::quiet_NaN();
    if (y == 0.0) y = 0.0;
    return {ds, std::bit_cast<std::uint64_t>(y)};
  }

  std::set<std::pair<std::int64_t, std::uint64_t>> held_;
};

}  // namespace virn
