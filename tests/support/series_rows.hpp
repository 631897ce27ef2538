#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "frame/frame.hpp"
#include "series/tavrix_series.hpp"

namespace virn::testing {

// Appends one row to the series in memory, with Frame::append_row's rules
// for new and missing columns; save_data() writes it.
inline void append_row(TavrixSeries& series, std::optional<std::int64_t> ds, const std::vector<frame::Cell>& cells) {
  frame::Frame row;
  row.append_row(ds, cells);
  series.append_rows(row);
}

}  // namespace virn::testing
