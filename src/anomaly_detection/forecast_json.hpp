#pragma once

#include <string>

#include "anomaly_detection/backend/forecast_table.hpp"

namespace virn {

// The one-line JSON form in which a forecast is printed: the members "ds",
// "yhat", "yhat_lower" and "yhat_upper" in this order, each an object keyed
// by the row position ("0", "1", ...). "ds" holds milliseconds since the
// Unix epoch, reading the zone-less time as if it were UTC; the values are
// rounded to 10 decimals, null when missing or not finite. No white space,
// no line end. Other columns of the table are left out; a table that lacks
// one of the three value columns, or whose column length differs from ds,
// throws std::invalid_argument.
std::string forecast_to_json(const ForecastTable& table);

}  // namespace virn
