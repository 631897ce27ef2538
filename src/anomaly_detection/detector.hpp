#pragma once

#include <optional>
#include <string>

#include "anomaly_detection/series_settings.hpp"
#include "series/tavrix_series.hpp"
#include "util/timestamp.hpp"

// Judging one value against one model. Use it through anomaly_detection/functions.hpp.
namespace virn::detector {

bool detect(const std::string& folder, const std::string& model_id, double value, std::optional<Timestamp> time);
bool detect(TavrixSeries& series, const std::string& model_id, double value, std::optional<Timestamp> time);
bool detect(const TavrixSeries& series, const SeriesSettings& settings, const std::string& model_id, double value,
            std::optional<Timestamp> time);
// The model's verdict with its reasons and the state it would leave (which
// the caller writes once the value is stored).
Verdict judge(const TavrixSeries& series, const SeriesSettings& settings, const std::string& model_id, double value,
              std::optional<Timestamp> time);

}  // namespace virn::detector
