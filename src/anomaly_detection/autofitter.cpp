#include "anomaly_detection/autofitter.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "anomaly_detection/fitter.hpp"

namespace virn::autofitter {

std::vector<Record> _candidates(const Value& grid_hps) {
  if (!is_set(grid_hps)) return {Record{}};
  if (!grid_hps.is_map()) {
    throw std::invalid_argument(fmt::format("setting grid_hps is not a map: a {}", kind_name(grid_hps.kind())));
  }
  std::vector<Record> candidates{Record{}};
  for (const auto& [key, values] : grid_hps.as_map()) {
    if (!values.is_list()) {
      throw std::invalid_argument(
          fmt::format("setting grid_hps: \"{}\" is not a list of values: a {}", key, kind_name(values.kind())));
    }
    // Extending every partial candidate by each value in turn keeps the
    // earlier keys varying slower than the later ones.
    std::vector<Record> extended;
    for (const Record& partial : candidates) {
      for (const Value& value : values.as_list()) {
        Record next = partial;
        next.set(key, value);
        extended.push_back(std::move(next));
      }
    }
    candidates = std::move(extended);
  }
  return candidates;
}

std::size_t _best(const std::vector<FitResult>& fits) {
  const auto rank = [](const FitResult& f) {
    return f.rmse && !std::isnan(*f.rmse) ? *f.rmse : std::numeric_limits<double>::infinity();
  };
  std::size_t best = 0;
  for (std::size_t i = 1; i < fits.size(); ++i) {
    if (rank(fits[i]) < rank(fits[best])) best = i;
  }
  return best;
}

FitResult autofit(TavrixSeries& series, const SeriesSettings& settings, std::optional<Timestamp> fit_time) {
  const std::vector<Record> candidates = _candidates(settings.grid_hps);
  if (candidates.empty()) throw std::invalid_argument("setting grid_hps gives no candidate: a value list is empty");

  std::vector<FitResult> fits;
  fits.reserve(candidates.size());
  for (const Record& candidate : candidates) fits.push_back(fitter::fit(series, settings, fit_time, candidate));
  FitResult chosen = fits[_best(fits)];

  // The fits wrote last_fit_time through this same object, so writing here
  // keeps it; an object opened before the fits would put the older one back.
  // The backend is kept beside the model so that a change of the server's
  // backend is recognised as such rather than as an unreadable model.
  series.set_best_model(chosen.model_id, *settings.backend.get());
  return chosen;
}

FitResult autofit(TavrixSeries& series, std::optional<Timestamp> fit_time) {
  return autofit(series, SeriesSettings(series), fit_time);
}

FitResult autofit(const std::string& folder, std::optional<Timestamp> fit_time) {
  TavrixSeries series(folder);
  return autofit(series, fit_time);
}

}  // namespace virn::autofitter
