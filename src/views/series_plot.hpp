#pragma once

// The recent history of one series as a picture an operator can read
// without knowing VIRN: the recorded values, what the best model expected
// (where its backend has an expectation), the values the model judges
// anomalous, and when it was last fitted. `virn-series plot` writes it to a
// file, the console puts it inline in the series' page.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "anomaly_detection/backend/backend.hpp"
#include "util/timestamp.hpp"

namespace virn::views {

struct PlotSample {
  std::int64_t ds;
  double y;  // NaN where the cell is missing: the line breaks there
  bool anomaly = false;
  // The model's reasons for an anomaly, where its backend gives them: the
  // context backend all of them, Prophet its expectation and band (score
  // and threshold NaN).
  std::optional<Explanation> why;
};

// What the model expected over the shown times and, beyond the last sample,
// a short forecast.
struct PlotBand {
  std::vector<std::int64_t> ds;
  std::vector<double> yhat, lower, upper;
};

struct PlotData {
  std::string module;
  std::string folder;
  std::string backend;
  std::vector<PlotSample> samples;  // by time, only the shown window
  std::int64_t x_min = 0, x_max = 0, last = 0;
  std::int64_t max_gap = 0;  // longer gaps between samples break the line
  std::optional<PlotBand> band;
  std::optional<std::int64_t> last_fit;
  std::optional<std::string> model_id;
  std::optional<Timestamp> model_time;
  std::string note;  // why there is no model verdict, when there is none
  bool model_failed = false;  // the note tells why the model could not be used
  std::size_t anomalies = 0;
};

// Reads the folder under its lock (waiting at most `lock_wait`) and judges
// the last `days` of samples, ending at the newest one, with the best model.
// Throws std::runtime_error when there is no series folder or data file,
// SeriesLockTimeout when the lock stays taken; a model that cannot be used
// leaves the samples unjudged with `model_failed` and the reason in `note`.
PlotData gather_plot(const std::string& folder, double days, std::chrono::milliseconds lock_wait);

// The picture as a standalone SVG document, 900 by 400.
std::string render_plot_svg(const PlotData& plot);

}  // namespace virn::views
