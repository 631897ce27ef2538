#pragma once

#include <optional>
#include <string>

#include "anomaly_detection/series_settings.hpp"
#include "series/tavrix_series.hpp"
#include "util/timestamp.hpp"

// Judging one value against one model. Callers outside the engine use it through
// anomaly_detection/functions.hpp; the engine's modules call each other directly.
namespace virn::detector {

bool detect(const std::string& folder, const std::string& model_id, double value, std::optional<Timestamp> time);
bool detect(TavrixSeries& series, const std::string& model_id, double value, std::optional<Timestamp> time);
bool detect(const TavrixSeries& series, const SeriesSettings& settings, const std::string& model_id, double value,
            std::optional<Timestamp> time);
// The model's verdict with its reasons and the state it would leave (which
// the caller writes once the value is stored).
// The backend's model from its info file (none when the file is gone). A
// file that does not load or decode throws UnreadableModelError; a refused
// read (StorageError) and a failed allocation pass unchanged.
std::unique_ptr<Model> load_model(const Backend& backend, const std::string& path);

Verdict judge(const TavrixSeries& series, const SeriesSettings& settings, const std::string& model_id, double value,
              std::optional<Timestamp> time);

}  // namespace virn::detector
