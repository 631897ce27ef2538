/*
 * Pins the exact text of a forecast written as JSON: one object per column keyed by row number,
 * times in epoch milliseconds, and no spaces or line breaks.
 */
#include "anomaly_detection/forecast_json.hpp"

#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace virn {
namespace {

// Absent values and NaN both become null, and the extra "trend" column is left out. Rounding
// removes tiny remainders, so -1e-12 must print as 0.0 without a minus sign, and whole numbers
// keep their ".0".
TEST(ForecastJsonTest, WritesOneCompactLine) {
  ForecastTable table;
  table.ds = {Timestamp::from_civil(2024, 1, 2, 14, 5), Timestamp::from_civil(1970, 1, 1, 0, 0, 1, 500'000'000)};
  table.columns = {
      {"yhat", {0.123456789012345, 2.0}},
      {"yhat_lower", {std::nullopt, -1e-12}},
      {"yhat_upper", {std::numeric_limits<double>::quiet_NaN(), 12345.00000000004}},
      {"trend", {7.0, 8.0}},
  };
  EXPECT_EQ(forecast_to_json(table),
            "{\"ds\":{\"0\":1704204300000,\"1\":1500},"
            "\"yhat\":{\"0\":0.123456789,\"1\":2.0},"
            "\"yhat_lower\":{\"0\":null,\"1\":0.0},"
            "\"yhat_upper\":{\"0\":null,\"1\":12345.0}}");
}

TEST(ForecastJsonTest, EmptyTableAndMissingColumn) {
  ForecastTable table;
  table.columns = {{"yhat", {}}, {"yhat_lower", {}}, {"yhat_upper", {}}};
  EXPECT_EQ(forecast_to_json(table), "{\"ds\":{},\"yhat\":{},\"yhat_lower\":{},\"yhat_upper\":{}}");
  // Drops yhat_upper. Even with no rows to write, a missing column must throw.
  table.columns.pop_back();
  EXPECT_THROW(forecast_to_json(table), std::invalid_argument);
}

}  // namespace
}  // namespace virn
