#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/timestamp.hpp"

namespace virn {

// One named column of a forecast; an empty optional is a missing value.
struct ForecastColumn {
  std::string name;
  std::vector<std::optional<double>> values;
};

// The table a forecasting backend returns: one row per future time, in time
// order. Every column holds exactly ds.size() values. The forecasting
// backend puts at least "yhat", "yhat_lower" and "yhat_upper" first; further
// columns may follow.
struct ForecastTable {
  std::vector<Timestamp> ds;
  std::vector<ForecastColumn> columns;

  // Null when the table has no column of that name.
  const ForecastColumn* column(std::string_view name) const {
    for (const ForecastColumn& c : columns) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }
};

}  // namespace virn
