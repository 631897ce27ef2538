#pragma once

// Isolation Forest anomaly detection over the rows of a time-series table.
//
// A `Pipeline` is everything needed to judge a raw (ds, y) row: the features
// derived from the columns, the z-score normaliser, the forest and the
// labelling threshold. It is fitted once, stored as one binary blob, and
// loaded back to judge single rows; a loaded pipeline labels every row
// exactly as the one that was saved.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace iforest {

// Every failure of this library: bad parameters, unusable training data, a
// model file that is truncated, corrupt or of another kind.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of one named hyper-parameter as the caller holds it.
using ParamValue = std::variant<bool, std::int64_t, double, std::string>;

// Inputs the pipeline can derive from a row. `ds` is never fed as a number
// of its own: a monotonic time lies beyond the training range for every new
// row.
enum class Feature : std::uint8_t {
  y,              // the value itself
  time_of_day,    // two inputs: sine and cosine of the position in the day
  hour,           // hour of the day, 0-23
  day_of_week,    // 0 = Monday .. 6 = Sunday
  day_residual,   // y minus the training mean of y in the same hour of the day
  week_residual,  // y minus the training mean of y in the same hour of the week
};

// The text names of the features, as `Params::from_map` accepts them in
// "features" and as the documentation lists them.
std::string_view feature_name(Feature feature);

struct Params {
  // Accepted names of `from_map`, in the order the documentation lists them.
  static const std::vector<std::string>& accepted_names();

  // Builds parameters from a hyper-parameter map on top of the defaults.
  // An unknown name, a value of the wrong kind or out of range throws
  // `Error` naming the parameter (and, for an unknown name, listing the
  // accepted ones). Accepted:
  //   n_estimators   integer >= 1
  //   max_samples    "auto" (= min(256, rows)), an integer >= 1, or a fraction in (0, 1]
  //   max_features   an integer >= 1, or a fraction in (0, 1]: inputs each tree sees
  //   bootstrap      bool: draw each tree's rows with replacement
  //   random_state   integer seed
  //   features       text: comma-separated feature names, e.g. "y,time_of_day"
  //   contamination  "auto" (threshold 0.5) or a fraction in [0, 1]
  static Params from_map(const std::map<std::string, ParamValue>& values);
  static Params from_map(const std::map<std::string, ParamValue>& values, const Params& defaults);

  int n_estimators = 100;
  // 0 means "auto": min(256, rows).
  std::int64_t max_samples = 0;
  // Used when `max_samples` is 0 and this is above 0: that share of the rows.
  double max_samples_fraction = 0.0;
  double max_features = 1.0;  // fraction of the inputs when <= 1, else a count
  bool bootstrap = false;
  std::uint64_t random_state = 42;
  // Share of training rows expected to be anomalies: the threshold is the
  // (1 - contamination) quantile of the training scores. Empty means "auto":
  // the fixed threshold 0.5. `fit` rejects a value outside [0, 1].
  std::optional<double> contamination = 0.1;
  std::vector<Feature> features = default_features();

  // The features a pipeline uses unless told otherwise; doc/iforest.md gives
  // the measurements behind the choice.
  static std::vector<Feature> default_features();
};

// The training table: `ds` as local wall-clock nanoseconds since 1970-01-01
// (no zone), `y`, and any further numeric columns (e.g. floor and cap), each
// of which becomes an input as it is. All columns have the same length.
struct Table {
  std::vector<std::int64_t> ds;
  std::vector<double> y;
  std::vector<std::pair<std::string, std::vector<double>>> extra;
};

// History the training rows' ds must span (latest minus earliest, in
// nanoseconds) before `fit` uses a feature: a time feature needs two whole
// cycles of its period, or most new rows lie at a time of day (or week)
// the forest never saw. 0 for features that need no history.
std::int64_t history_needed(Feature feature);

class Pipeline {
 public:
  // Fits the pipeline. Rows with a non-finite y or extra value are left out
  // of the fit; no usable row at all, columns of unequal length or bad
  // parameters throw `Error`. Deterministic for a given `random_state`.
  // A requested feature whose `history_needed` exceeds the span of the
  // usable rows is left out, and y takes its place unless y is already an
  // input; `features()` tells what the model uses. Scoring the training
  // rows for the threshold runs on up to `workers` threads; the model does
  // not depend on their number.
  static Pipeline fit(const Table& table, const Params& params, int workers = 1);

  // Anomaly score in (0, 1]: 2^(-mean path length / c(subsample size)). A
  // non-finite y scores 1. Extra columns seen in training but not given here
  // take their training mean.
  double score(std::int64_t ds, double y) const;
  // True when the score lies above the threshold, strictly. A non-finite y
  // is always an anomaly, and so is a y beyond the training range by more
  // than the range's width (see `y_range`), whatever the threshold.
  bool predict(std::int64_t ds, double y) const;

  // Batch forms over a table with the training columns (extra columns
  // matched by name; missing ones take their training mean). 1 = anomaly.
  // A large table is split over up to `workers` threads; the result does not
  // depend on their number.
  std::vector<double> score(const Table& table, int workers = 1) const;
  std::vector<int> predict(const Table& table, int workers = 1) const;

  double threshold() const { return _threshold; }
  std::size_t subsample_size() const { return _psi; }
  // The features the model uses, which may be fewer than those asked for
  // (see `fit`).
  const std::vector<Feature>& features() const { return _features; }
  // Smallest and largest training y; empty for a model read from a file of
  // the first format, which did not record it and judges by the forest alone.
  std::optional<std::pair<double, double>> y_range() const;

  // The versioned, checksummed binary form. `deserialize` throws `Error`
  // naming `label` (usually the file path) for anything it cannot take.
  std::string serialize() const;
  static Pipeline deserialize(std::string_view bytes, const std::string& label);

  // Reads and deserializes a whole file; throws `Error` naming the path when
  // the file cannot be read or parsed. Writing is the caller's: it knows
  // whether the file must be replaced atomically.
  static Pipeline load(const std::string& path);

  // One fitted tree, stored as a complete binary tree of depth `height` in
  // breadth-first order: internal node i has children 2i+1 and 2i+2. A leaf
  // above the bottom level is stretched down by nodes that send every row
  // left, so judging a row is always `height` branch-free steps.
  struct Tree {
    std::vector<std::uint8_t> input;  // per internal node: input column
    std::vector<float> split;         // per internal node: go left when value <= split
    std::vector<float> leaf_path;     // per bottom node: depth + c(rows in the leaf)
  };

 private:
  Pipeline() = default;

  std::size_t input_count() const { return _mean.size(); }
  // Inputs before normalisation, then normalised and narrowed to the
  // precision the trees compare at.
  void _raw_inputs(std::int64_t ds, double y, const double* extra, double* out) const;
  void _inputs(std::int64_t ds, double y, const double* extra, float* out) const;
  double _score_inputs(const float* inputs) const;

  // The steps of `fit`, in order, over the rows it keeps.
  void _learn_features(const Table& table, const std::vector<std::uint32_t>& keep,
                       const std::vector<Feature>& wanted);
  std::unique_ptr<float[]> _normalised_inputs(const Table& table, const std::vector<std::uint32_t>& keep);
  void _grow_trees(const float* x, std::size_t n, const Params& params);

  std::vector<Feature> _features;
  std::vector<std::string> _extra_names;
  std::vector<double> _extra_fill;  // training mean of each extra column
  std::vector<double> _day_profile;   // 24 training means of y, by hour of day
  std::vector<double> _week_profile;  // 168 training means of y, by hour of week
  std::vector<double> _mean;   // per input
  std::vector<double> _scale;  // per input; 1 where the training std was 0
  double _contamination = 0.1;
  std::size_t _psi = 0;
  int _height = 0;
  std::vector<Tree> _trees;
  double _threshold = 0.5;
  bool _has_y_range = false;
  double _y_min = 0.0;
  double _y_max = 0.0;
  // A finite y outside [_y_low, _y_high] is an anomaly without asking the
  // forest; infinite bounds where no range is known.
  double _y_low = -std::numeric_limits<double>::infinity();
  double _y_high = std::numeric_limits<double>::infinity();
  void _set_y_range(double y_min, double y_max);
};

}  // namespace iforest
