/*
 * Loads a stored model and asks it for a verdict on one value. The detect overloads narrow down to
 * judge(): a folder is opened as a series, the series yields its settings, and the settings choose
 * the backend that reads the model file. Failures leave as exceptions, so a returned false always
 * means the model found the value normal.
 */
#include "anomaly_detection/detector.hpp"

#include <chrono>
#include <new>

#include <fmt/format.h>

#include "anomaly_detection/engine_observer.hpp"
#include "anomaly_detection/series_settings.hpp"
#include "anomaly_detection/unreadable_model_error.hpp"
#include "series/storage_error.hpp"
#include "series/tavrix_exception.hpp"
#include "util/worker_counters.hpp"

namespace virn::detector {

std::unique_ptr<Model> load_model(const Backend& backend, const std::string& path) {
  try {
    return backend.load_model(path);
  } catch (const StorageError&) {
    // This handler and the next must precede the std::exception one: bad_alloc derives from it,
    // and a passing shortage of memory would be reported as an unreadable model.
    throw;  // the disk refused the read: nothing is known against the model
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw UnreadableModelError(fmt::format("cannot read the model {}: {}", path, e.what()));
  }
}

Verdict judge(const TavrixSeries& series, const SeriesSettings& settings, const std::string& model_id, double value,
              std::optional<Timestamp> time) {
  // The clock starts before the backend is built, so the observer's figure covers setup, model
  // load and judgement.
  const auto started = std::chrono::steady_clock::now();
  const std::unique_ptr<Backend> backend = engine_settings::backend(settings);
  const Timestamp ds = time.value_or(Timestamp::now());
  const std::unique_ptr<Model> model = load_model(*backend, engine_settings::model_file(series, model_id));
  // A null model means there is no file to load, which is reported apart from a file that exists
  // but cannot be read.
  if (!model) throw TavrixException(k_model_not_fitted);
  Verdict verdict = model->judge(ds, value, JudgeContext{series.data(), series.datafolder(), model_id});
  // Reached only after a verdict: a judgement that throws is neither timed nor counted.
  if (EngineObserver* observer = engine_observer()) observer->detected(std::chrono::steady_clock::now() - started);
  counters::add(counters::Counter::values_judged);
  if (verdict.anomalous) counters::add(counters::Counter::anomalies);
  return verdict;
}

bool detect(const TavrixSeries& series, const SeriesSettings& settings, const std::string& model_id, double value,
            std::optional<Timestamp> time) {
  // A lone judgement stores nothing: a state it would leave is not written.
  return judge(series, settings, model_id, value, time).anomalous;
}

// Settings are built anew on each call; a caller that already holds them can use the overload
// above.
bool detect(TavrixSeries& series, const std::string& model_id, double value, std::optional<Timestamp> time) {
  return detect(series, SeriesSettings(series), model_id, value, time);
}

bool detect(const std::string& folder, const std::string& model_id, double value, std::optional<Timestamp> time) {
  TavrixSeries series(folder);
  return detect(series, model_id, value, time);
}

}  // namespace virn::detector
