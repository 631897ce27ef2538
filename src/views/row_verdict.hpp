#pragma once

// Why the series' best model judges a stored row as it does. The context
// backend's reasons are recomputed from the model and the rows before the
// row, as the engine judged it when it arrived; other backends give their
// verdict alone.

#include <chrono>
#include <optional>
#include <string>

#include "anomaly_detection/backend/backend.hpp"
#include "series/tavrix_series.hpp"
#include "util/timestamp.hpp"

namespace virn::views {

// The backend that fitted the series' best model (`best_model_backend`, or
// `backend` for series fitted before it was kept); empty when it names none.
// A series switched to another backend keeps its old model until the next
// recording refits it.
std::string model_backend(const TavrixSeries& series);

struct RowVerdict {
  Timestamp ds;
  double value = 0;
  std::string model_id;
  std::string backend;  // the backend that fitted the model
  bool anomalous = false;
  std::optional<Explanation> why;  // the context backend's reasons
};

// The row stored at `wanted`, or the last row recorded, under the series
// lock (waiting at most `lock_wait`). Throws std::runtime_error naming what
// is missing: the folder, its data file, the row, the model.
RowVerdict explain_row(const std::string& folder, std::optional<Timestamp> wanted,
                       std::chrono::milliseconds lock_wait);

}  // namespace virn::views
