/*
 * Reads a series' engine settings once into a view whose members each hold a value, nothing, or
 * the exception their check raised. Constructing the view therefore does not fail on one bad
 * setting; the error surfaces at the step that calls get() on it. The helpers at the end turn that
 * view into a backend and a model id into a file path.
 */
#include "anomaly_detection/series_settings.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "series/file_names.hpp"
#include "series/settings_codec.hpp"
#include "util/duration.hpp"

namespace virn {
namespace {

// Runs the read at once and stores any std::exception with its concrete type, so a later get()
// rethrows what the read threw. An exception not derived from std::exception passes straight
// through.
template <class T, class Read>
CheckedSetting<T> checked(Read&& read) {
  try {
    return CheckedSetting<T>(read());
  } catch (const std::exception&) {
    return CheckedSetting<T>(std::current_exception());
  }
}

std::optional<Duration> duration(const TavrixSeries& series, const std::string& name) {
  const Value value = series.get(name);
  if (!is_set(value)) return std::nullopt;
  if (!value.is_text()) {
    throw std::invalid_argument(
        fmt::format("setting {} is not a duration text: {}", name, settings_codec::encode_value(value)));
  }
  // parse_duration sees only the text, so its message is rethrown with the setting's name in
  // front.
  try {
    return parse_duration(value.as_text());
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(fmt::format("setting {}: {}", name, e.what()));
  }
}

CheckedSetting<Duration> checked_duration(const TavrixSeries& series, const std::string& name) {
  return checked<Duration>([&] { return duration(series, name); });
}

// The value of `floor` or `cap` laid on every recorded row.
CheckedSetting<double> checked_bound(const TavrixSeries& series, const std::string& name) {
  return checked<double>([&]() -> std::optional<double> {
    const Value value = series.get(name);
    if (!is_set(value)) return std::nullopt;
    return value.as_number();
  });
}

}  // namespace

// An unset backend or sensitivity is stored as an error, while unset durations and bounds are
// stored as none: is_valid() is false for the first two and true for the others.
SeriesSettings::SeriesSettings(const TavrixSeries& series)
    : backend(checked<std::string>([&] {
        const Value value = series.get("backend");
        if (!value.is_text()) {
          throw std::runtime_error(
              fmt::format("setting backend names no backend: {}", settings_codec::encode_value(value)));
        }
        return std::optional<std::string>(value.as_text());
      })),
      freq(checked_duration(series, "freq")),
      min_train_period(checked_duration(series, "min_train_period")),
      max_history_period(checked_duration(series, "max_history_period")),
      autofit_period(checked_duration(series, "autofit_period")),
      sensitivity(checked<double>([&] {
        const Value value = series.get("sensitivity");
        if (!value.is_number()) {
          throw std::invalid_argument(
              fmt::format("setting sensitivity is not a number: a {}", kind_name(value.kind())));
        }
        return std::optional<double>(value.as_number());
      })),
      floor(checked_bound(series, "floor")),
      cap(checked_bound(series, "cap")),
      grid_hps(series.get("grid_hps")) {}

namespace engine_settings {

// The dereference needs no check for none: the backend setting holds either a text or an error,
// and get() throws the error first.
std::unique_ptr<Backend> backend(const SeriesSettings& settings) { return make_backend(*settings.backend.get()); }

std::string model_file(const TavrixSeries& series, const std::string& model_id) {
  // A NUL is refused because the path is later used as a C string, which ends there: "a\0b" would
  // look up the file of model "a".
  if (model_id.find('/') != std::string::npos || model_id.find('\0') != std::string::npos) {
    throw std::invalid_argument(fmt::format("model id \"{}\" is not a file name", model_id));
  }
  return file_names::model_path(series.datafolder(), model_id);
}

}  // namespace engine_settings
}  // namespace virn
