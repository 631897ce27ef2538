#pragma once

#include <cstdint>
#include <string>

#include "anomaly_detection/backend/forecast_table.hpp"

// Forecasting with a series' best model. Callers outside the engine use it through
// anomaly_detection/functions.hpp; the engine's modules call each other directly.
namespace virn::forecaster {

ForecastTable forecast(const std::string& folder, std::int64_t period);

}  // namespace virn::forecaster
