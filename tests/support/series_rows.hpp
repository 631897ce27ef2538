#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/frame.hpp"
#include "series/series_lock.hpp"
#include "series/tavrix_series.hpp"
#include "util/timestamp.hpp"

namespace virn::testing {

// Appends one row to the series in memory, with Frame::append_row's rules
// for new and missing columns; save_data() writes it.
inline void append_row(TavrixSeries& series, std::optional<std::int64_t> ds, const std::vector<frame::Cell>& cells) {
  frame::Frame row;
  row.append_row(ds, cells);
  series.append_rows(row);
}

// The epoch seconds of the series' rows in storage order, read under the
// series lock as a running server would.
inline std::vector<std::int64_t> sample_epochs(const std::string& folder) {
  SeriesLock lock(folder);
  const TavrixSeries series(folder);
  std::vector<std::int64_t> times;
  for (std::size_t row = 0; row < series.data().rows(); ++row) {
    times.push_back(Timestamp{series.data().ds_at(row).value()}.to_epoch_local());
  }
  return times;
}

}  // namespace virn::testing
