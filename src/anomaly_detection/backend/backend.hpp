#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "anomaly_detection/backend/forecast_table.hpp"
#include "frame/frame.hpp"
#include "series/value.hpp"
#include "util/timestamp.hpp"

namespace virn {

// Why a value was judged as it was, for backends that can say: the value the
// model expected, the band inside which a value passes on its own, and the
// score compared with the threshold (the value is anomalous when the score
// reaches it).
struct Explanation {
  double expected = 0;
  double lower = 0;
  double upper = 0;
  double score = 0;
  double threshold = 0;
  // Which of the backend's tests gave the score, in words (empty: it names
  // none), and the score before the series' recent record lowered it (the
  // same as `score` when it did not).
  std::string_view cause;
  double unrecorded_score = 0;
};

// A file a model wants written once the judged value is stored, in the same
// unit of work as the data file: its per-series state.
struct StateFile {
  std::string path;
  std::string bytes;
};

struct Verdict {
  bool anomalous = false;
  std::optional<Explanation> explanation;
  std::optional<StateFile> state;
};

// The series as it stands when a value is judged: its stored rows (the value
// not yet among them, in the order they were appended), its folder and the
// id of the model judging.
struct JudgeContext {
  const frame::Frame& data;
  std::string folder;
  std::string model_id;
};

// A fitted or loaded model. It carries what its backend's library made of
// the training rows and answers for itself: the engine never needs to know
// which backend made it. Like a backend, a model throws no TavrixException:
// its failures reach the engine as general failures (std::exception).
class Model {
 public:
  virtual ~Model() = default;

  // True when `y` at `ds` is an anomaly.
  virtual bool predict(Timestamp ds, double y) const = 0;

  // Judges `y` at `ds` knowing the series: what the engine calls. A model
  // that keeps no per-series state and gives no reasons judges the value
  // alone, as predict does.
  virtual Verdict judge(Timestamp ds, double y, const JudgeContext& /*context*/) const {
    return Verdict{predict(ds, y), std::nullopt, std::nullopt};
  }

  // Stores the model under `modelfile` ("{folder}/model-{id}"): the info
  // record ("time" first, then the backend's own entries, then `extra` in
  // its order), and whatever side files the backend keeps, each named with
  // `modelfile` as prefix. Files are replaced atomically, and a save that
  // fails leaves no info file that would pass for a model.
  virtual void save(const std::string& modelfile, const Record& extra) const = 0;

  // `period` future values. Models of a backend that does not support
  // forecasting throw std::logic_error; the engine asks the backend first.
  virtual ForecastTable forecast(std::int64_t period) const = 0;
};

// What a fit gives: the model and its validation error (RMSE), none when
// the backend does not validate.
struct FittedModel {
  std::unique_ptr<Model> model;
  std::optional<double> rmse;
};

// One kind of anomaly model: it makes models, by fitting them or by loading
// those it saved. A backend is stateless: everything a later call needs lies
// in the model files. Backends catch nothing and throw no TavrixException:
// every failure inside one reaches the engine as a general failure
// (std::exception).
class Backend {
 public:
  virtual ~Backend() = default;

  // The exact name that selects this backend ("iforest", "prophet", "context").
  virtual std::string_view name() const = 0;

  // Fits a model on a prepared table: `ds` ascending on a regular grid, then
  // `y`, then `floor` and `cap` where the series has them, no missing cell.
  // `min_train_period` is the series' minimum training span; `sensitivity`
  // the series setting (0.2 for a caller without one); `params` one
  // candidate hyper-parameter map, handed to the model unchanged.
  virtual FittedModel fit_and_validate_model(const frame::Frame& table, Duration min_train_period,
                                             double sensitivity = 0.2, const Record& params = {}) const = 0;

  // Whether this backend fits on the rows as recorded (fit_recorded_rows)
  // instead of the table laid on the fit's grid: a backend that judges rows
  // at the times they came learns from them at those times too.
  virtual bool fits_recorded_rows() const { return false; }

  // Fits a model on `rows` as recorded (timed, one row per time, in time
  // order, no missing cell), the series' step given. Only a backend that
  // says it fits so takes this call.
  virtual FittedModel fit_recorded_rows(const frame::Frame& /*rows*/, Duration /*step*/, double /*sensitivity*/,
                                        const Record& /*params*/) const {
    throw std::logic_error("this backend fits on the grid only");
  }

  // Loads the model saved under `modelfile` by a model of this backend; null
  // when no regular file exists at that path. A present but unusable model
  // throws.
  virtual std::unique_ptr<Model> load_model(const std::string& modelfile) const = 0;

  // Whether this backend's models forecast; the engine asks before it loads
  // a model.
  virtual bool supports_forecast() const { return false; }
};

// The backend whose name is exactly `name` (case and blanks count). Any
// other text throws std::runtime_error quoting it.
std::unique_ptr<Backend> make_backend(const std::string& name);

}  // namespace virn
