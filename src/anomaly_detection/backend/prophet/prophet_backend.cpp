#include "anomaly_detection/backend/prophet/prophet_backend.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "anomaly_detection/backend/model_file_cache.hpp"
#include "anomaly_detection/backend/suppress_stdout_stderr.hpp"
#include "prophet/diagnostics.hpp"
#include "prophet/model.hpp"
#include "series/settings_codec.hpp"

namespace virn {
namespace {

// Shared so that a cached model can serve several loads.
class ProphetModel final : public Model {
 public:
  explicit ProphetModel(std::shared_ptr<const prophet::Model> m) : model(std::move(m)) {}
  std::shared_ptr<const prophet::Model> model;
};

const prophet::Model& prophet_of(const Model& model) {
  const auto* m = dynamic_cast<const ProphetModel*>(&model);
  if (m == nullptr) throw std::invalid_argument("model given to the prophet backend was not made by it");
  return *m->model;
}

// Loading parses the model's JSON, history included: tens of milliseconds
// for a month of five-minute samples, where judging one sample takes tens of
// microseconds. A process keeps the last 32 models it loaded, as long as
// their training histories take less than 64 MiB together.
ModelFileCache<prophet::Model>& model_cache() {
  static ModelFileCache<prophet::Model> cache(32, std::size_t{64} << 20, [](const prophet::Model& m) {
    const prophet::History& h = m.history();
    return sizeof(double) * (h.ds.size() + h.y.size() + h.floor.size() + h.cap.size() + m.history_dates().size());
  });
  return cache;
}

prophet::ParamMap to_params(const Record& params) {
  prophet::ParamMap named;
  for (const auto& [key, value] : params) {
    switch (value.kind()) {
      case Value::Kind::boolean:
        named.emplace(key, value.as_bool());
        break;
      case Value::Kind::integer:
        named.emplace(key, value.as_int());
        break;
      case Value::Kind::real:
        named.emplace(key, value.as_double());
        break;
      case Value::Kind::text:
        named.emplace(key, value.as_text());
        break;
      default:
        throw std::invalid_argument(fmt::format("hyper-parameter \"{}\" holds a {}, which the Prophet model does not take",
                                                key, kind_name(value.kind())));
    }
  }
  return named;
}

// A missing cell becomes NaN: the model leaves rows without y out of the
// fit, and does not use floor and cap with linear growth.
std::vector<double> values_of(const frame::Column& column) {
  std::vector<double> out(column.values.size());
  for (std::size_t row = 0; row < out.size(); ++row) {
    out[row] = column.is_valid(row) ? column.values[row] : std::nan("");
  }
  return out;
}

struct Training {
  std::vector<prophet::TimeNs> ds;
  std::vector<double> y, floor, cap;
};

Training training_of(const frame::Frame& table) {
  Training t;
  for (std::size_t row = 0; row < table.rows(); ++row) {
    if (!table.ds_is_valid(row)) throw std::invalid_argument(fmt::format("prepared table row {} has no time", row));
  }
  t.ds = table.ds();
  const frame::Column* y = table.find("y");
  if (y == nullptr) throw std::invalid_argument("prepared table has no column y");
  t.y = values_of(*y);
  if (const frame::Column* floor = table.find("floor")) t.floor = values_of(*floor);
  if (const frame::Column* cap = table.find("cap")) t.cap = values_of(*cap);
  return t;
}

std::vector<std::optional<double>> optional_values(const std::vector<double>& values, std::size_t rows) {
  std::vector<std::optional<double>> out(rows);
  if (values.size() != rows) return out;  // a model without intervals
  for (std::size_t i = 0; i < rows; ++i) {
    if (!std::isnan(values[i])) out[i] = values[i];
  }
  return out;
}

}  // namespace

FittedModel ProphetBackend::fit_and_validate_model(const frame::Frame& table, Duration min_train_period,
                                                   double sensitivity, const Record& params) const {
  prophet::Model model(prophet::Settings::from_params(to_params(params), 1.0 - sensitivity));
  const Training rows = training_of(table);
  const prophet::TimeNs horizon = min_train_period.count() / 10;

  double rmse = 0.0;
  {
    suppress_stdout_stderr guard;
    guard.enter();
    model.fit(rows.ds, rows.y, rows.floor, rows.cap);
    // The RMSE needs only the cut-off models' point predictions, while
    // simulating their intervals would take most of the time.
    const prophet::CvTable cv =
        prophet::cross_validation(model, horizon, std::nullopt, std::nullopt, 0, /*intervals=*/false);
    rmse = prophet::first_window_rmse(cv);
    guard.leave();
  }
  return FittedModel{std::make_unique<ProphetModel>(std::make_shared<const prophet::Model>(std::move(model))), rmse};
}

void ProphetBackend::save_model(const std::string& modelfile, const Model& model, const Record& extra) const {
  Record info{{"time", Timestamp::now()}, {"model", prophet_of(model).to_json()}};
  for (const auto& [key, value] : extra) info.set(key, value);
  settings_codec::write_file(modelfile, info);
}

std::unique_ptr<Model> ProphetBackend::load_model(const std::string& modelfile) const {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(modelfile, ec)) return nullptr;
  return std::make_unique<ProphetModel>(model_cache().load(modelfile, [&] {
    const Record info = settings_codec::read_file(modelfile);
    const Value* json = info.find("model");
    if (json == nullptr) {
      throw std::runtime_error(fmt::format("model file '{}' holds no Prophet model (no \"model\" entry)", modelfile));
    }
    if (!json->is_text()) {
      throw std::runtime_error(fmt::format("model file '{}': \"model\" holds a {}, not the model's JSON text", modelfile,
                                           kind_name(json->kind())));
    }
    try {
      return prophet::Model::from_json(json->as_text());
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("model file '{}': {}", modelfile, e.what()));
    }
  }));
}

bool ProphetBackend::predict(const Model& model, Timestamp ds, double y) const {
  const prophet::TimeNs at[] = {ds.ns};
  const prophet::Forecast fc = prophet_of(model).predict(at);
  if (fc.yhat_lower.size() != 1 || fc.yhat_upper.size() != 1) {
    throw std::runtime_error("the Prophet model has no uncertainty interval to judge with (uncertainty_samples is 0)");
  }
  return y < fc.yhat_lower.front() || y > fc.yhat_upper.front();
}

ForecastTable ProphetBackend::forecast(const Model& model, std::int64_t period) const {
  const prophet::Model& m = prophet_of(model);
  // Times are nanoseconds in 64 bits, which end in the year 2262.
  const prophet::TimeNs last = m.history_dates().empty() ? 0 : m.history_dates().back();
  const std::int64_t room = (std::numeric_limits<prophet::TimeNs>::max() - std::max<prophet::TimeNs>(last, 0)) /
                            prophet::k_ns_per_day;
  if (period < 0 || period > room || period > INT_MAX) {
    throw std::invalid_argument(fmt::format("forecast period {} is out of range (0 to {} days)", period,
                                            std::min<std::int64_t>(room, INT_MAX)));
  }
  const std::vector<prophet::TimeNs> future = m.make_future(static_cast<int>(period), prophet::k_ns_per_day);
  const prophet::Forecast fc = m.predict(future);

  ForecastTable table;
  const std::size_t rows = fc.ds.size();
  table.ds.reserve(rows);
  for (const prophet::TimeNs t : fc.ds) table.ds.push_back(Timestamp{t});
  const auto add = [&](std::string name, const std::vector<double>& values) {
    table.columns.push_back(ForecastColumn{std::move(name), optional_values(values, rows)});
  };
  add("yhat", fc.yhat);
  add("yhat_lower", fc.yhat_lower);
  add("yhat_upper", fc.yhat_upper);
  add("trend", fc.trend);
  add("trend_lower", fc.trend_lower);
  add("trend_upper", fc.trend_upper);
  add("additive_terms", fc.additive_terms);
  for (const prophet::Component& c : fc.components) add(c.name, c.values);
  return table;
}

}  // namespace virn
