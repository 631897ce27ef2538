#pragma once

#include <cstdint>
#include <string>

#include "anomaly_detection/backend/forecast_table.hpp"

// Forecasting with a series' best model. Use it through anomaly_detection/functions.hpp.
namespace virn::forecaster {

ForecastTable forecast(const std::string& folder, std::int64_t period);

}  // namespace virn::forecaster
