/*
 * Produces a forecast by opening the series, choosing its backend from the settings and loading
 * the best model to ask it for values. Nothing is written, and a series without a usable model
 * ends in an exception, not an empty table.
 */
#include "anomaly_detection/forecaster.hpp"

#include "anomaly_detection/detector.hpp"
#include "anomaly_detection/series_settings.hpp"
#include "anomaly_detection/unreadable_model_error.hpp"
#include "series/tavrix_exception.hpp"
#include "series/tavrix_series.hpp"

namespace virn::forecaster {

ForecastTable forecast(const std::string& folder, std::int64_t period) {
  TavrixSeries series(folder);
  const std::unique_ptr<Backend> backend = engine_settings::backend(SeriesSettings(series));
  // Support is settled before any model file is touched.
  if (!backend->supports_forecast()) throw TavrixException(k_forecast_unsupported);

  // Unset means no fit has chosen a model yet, an expected condition; a set value of another kind
  // counts as a damaged model.
  const Value best_model_id = series.get("best_model_id");
  if (!is_set(best_model_id)) throw TavrixException(k_model_not_fitted);
  if (!best_model_id.is_text()) throw UnreadableModelError("setting best_model_id is not a model id");
  const std::unique_ptr<Model> model =
      detector::load_model(*backend, engine_settings::model_file(series, best_model_id.as_text()));
  // An id can be stored while loading yields no model; that reads as not fitted too.
  if (!model) throw TavrixException(k_model_not_fitted);
  return model->forecast(period);
}

}  // namespace virn::forecaster
