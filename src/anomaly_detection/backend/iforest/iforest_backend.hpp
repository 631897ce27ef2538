#pragma once

#include "anomaly_detection/backend/backend.hpp"

namespace virn {

// Isolation Forest over the rows of the prepared table. The model's
// pipeline (features, normalisation, forest, threshold) lives in the side
// file "{modelfile}.caret"; the info file only records when and how the
// model was fitted. No validation error, no forecast.
class IForestBackend final : public Backend {
 public:
  std::string_view name() const override { return "iforest"; }

  // The contamination (expected share of anomalies among the training rows)
  // is sensitivity / 2. `params` go to the forest's fitting step by name
  // (see doc/engine.md); "contamination" is refused there, since the
  // sensitivity decides it.
  FittedModel fit_and_validate_model(const frame::Frame& table, Duration min_train_period,
                                     double sensitivity = 0.2, const Record& params = {}) const override;
  void save_model(const std::string& modelfile, const Model& model, const Record& extra) const override;
  // Looks only for the info file; its pipeline file must then exist.
  std::unique_ptr<Model> load_model(const std::string& modelfile) const override;
  bool predict(const Model& model, Timestamp ds, double y) const override;
};

}  // namespace virn
