#pragma once

// Why the series' best model judges a stored row as it does. The context
// backend's reasons are recomputed from the model and the rows before the
// row, as the engine judged it when it arrived; other backends give their
// verdict alone.

#include <chrono>
#include <optional>
#include <string>

#include "anomaly_detection/backend/backend.hpp"
#include "util/timestamp.hpp"

namespace virn::views {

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
