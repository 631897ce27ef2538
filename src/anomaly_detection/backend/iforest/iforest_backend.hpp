#pragma once

#include <memory>
#include <utility>

#include "anomaly_detection/backend/backend.hpp"

namespace iforest {
class Pipeline;
}

namespace virn {

// A fitted Isolation Forest pipeline (features, normalisation, forest,
// threshold). Shared, so that one pipeline in the process's cache serves
// every load of its file.
class IForestModel final : public Model {
 public:
  explicit IForestModel(std::shared_ptr<const iforest::Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}

  bool predict(Timestamp ds, double y) const override;
  // The info file ("time", then `extra`) only records when and how the
  // model was fitted; the pipeline lives in the side file
  // "{modelfile}.caret".
  void save(const std::string& modelfile, const Record& extra) const override;
  // The forest has no notion of what comes next: always throws.
  ForecastTable forecast(std::int64_t period) const override;

 private:
  std::shared_ptr<const iforest::Pipeline> pipeline_;
};

// Isolation Forest over the rows of the prepared table. No validation
// error, no forecast.
class IForestBackend final : public Backend {
 public:
  std::string_view name() const override { return "iforest"; }

  // The contamination (expected share of anomalies among the training rows)
  // is sensitivity / 2. `params` go to the forest's fitting step by name
  // (see doc/engine.md); "contamination" is refused there, since the
  // sensitivity decides it.
  FittedModel fit_and_validate_model(const frame::Frame& table, Duration min_train_period,
                                     double sensitivity = 0.2, const Record& params = {}) const override;
  // Looks only for the info file; its pipeline file must then exist.
  std::unique_ptr<Model> load_model(const std::string& modelfile) const override;
};

}  // namespace virn
