#include "anomaly_detection/series_settings.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "series/file_names.hpp"
#include "series/settings_codec.hpp"
#include "util/duration.hpp"

namespace virn::engine_settings {

std::optional<Duration> duration(const TavrixSeries& series, const std::string& name) {
  const Value value = series.get(name);
  if (!is_set(value)) return std::nullopt;
  if (!value.is_text()) {
    throw std::invalid_argument(
        fmt::format("setting {} is not a duration text: {}", name, settings_codec::encode_value(value)));
  }
  try {
    return parse_duration(value.as_text());
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(fmt::format("setting {}: {}", name, e.what()));
  }
}

std::unique_ptr<Backend> backend(const TavrixSeries& series) {
  const Value value = series.get("backend");
  if (!value.is_text()) {
    throw std::runtime_error(
        fmt::format("setting backend names no backend: {}", settings_codec::encode_value(value)));
  }
  return make_backend(value.as_text());
}

std::string model_file(const TavrixSeries& series, const std::string& model_id) {
  if (model_id.find('/') != std::string::npos || model_id.find('\0') != std::string::npos) {
    throw std::invalid_argument(fmt::format("model id \"{}\" is not a file name", model_id));
  }
  return file_names::model_path(series.datafolder(), model_id);
}

}  // namespace virn::engine_settings
