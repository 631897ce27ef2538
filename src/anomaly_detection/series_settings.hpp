#pragma once

#include <memory>
#include <optional>
#include <string>

#include "anomaly_detection/backend/backend.hpp"
#include "series/tavrix_series.hpp"
#include "util/timestamp.hpp"

// Reading the engine's settings out of an open series, shared by the
// engine's modules.
namespace virn::engine_settings {

// The setting as a time span: none when it is unset (absent, none, empty
// text, ...); a set value that is not a valid duration text throws
// std::invalid_argument naming the setting and quoting the value.
std::optional<Duration> duration(const TavrixSeries& series, const std::string& name);

// The backend named by the series' `backend` setting, selected anew on
// every call. A setting that names no backend (unset, another kind, or a
// text that differs in any way from a backend's name) throws
// std::runtime_error quoting it.
std::unique_ptr<Backend> backend(const TavrixSeries& series);

// "{folder}/model-{model_id}". A model id that would lead out of the folder
// (a "/" in it) throws std::invalid_argument.
std::string model_file(const TavrixSeries& series, const std::string& model_id);

}  // namespace virn::engine_settings
