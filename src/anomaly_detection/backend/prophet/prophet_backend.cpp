#include "anomaly_detection/backend/prophet/prophet_backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "anomaly_detection/backend/model_file_cache.hpp"
#include "anomaly_detection/backend/prophet/cv_process_pool.hpp"
#include "anomaly_detection/backend/suppress_stdout_stderr.hpp"
#include "prophet/diagnostics.hpp"
#include "prophet/model.hpp"
#include "series/atomic_file.hpp"
#include "series/file_names.hpp"
#include "series/settings_codec.hpp"

namespace virn {
namespace {

// A consumer judges every sample of a series with the same model until the
// next refit. The info file holds the parameters alone (a few kilobytes,
// parsed in tens of microseconds), so a process keeps every model it judged
// lately within a budget of memory rather than a count: 32 MiB holds the
// parameters of thousands of series. A model of the single-file layout holds
// its whole history and weighs accordingly.
constexpr std::size_t k_cache_budget = std::size_t{32} << 20;

ModelFileCache<prophet::Model>& model_cache() {
  static ModelFileCache<prophet::Model> cache(std::numeric_limits<std::size_t>::max(), k_cache_budget,
                                              [](const prophet::Model& m) { return m.memory_bytes(); });
  return cache;
}

std::string history_path(const std::string& modelfile) {
  return modelfile + std::string(file_names::k_history_suffix);
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot read the model history file '{}'", path));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(fmt::format("cannot read the model history file '{}'", path));
  return bytes;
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
    // simulating their intervals would take most of the time. The cut-off
    // fits run in worker processes within the host-wide limit.
    const prophet::CvTable cv = prophet::cross_validation(model, horizon, std::nullopt, std::nullopt,
                                                          forked_cv_runner(), /*intervals=*/false);
    rmse = prophet::first_window_rmse(cv);
    guard.leave();
  }
  return FittedModel{std::make_unique<ProphetModel>(std::make_shared<const prophet::Model>(std::move(model))), rmse};
}

void ProphetModel::save(const std::string& modelfile, const Record& extra) const {
  Record info{{"time", Timestamp::now()}, {"model", model_->parameters_json()}};
  for (const auto& [key, value] : extra) info.set(key, value);
  // The history goes first: once the info file is there, so is everything
  // it refers to.
  const std::string history = history_path(modelfile);
  AtomicFile rows(history);
  rows.write(model_->history_bytes());
  rows.commit();
  try {
    settings_codec::write_file(modelfile, info);
  } catch (...) {
    ::unlink(history.c_str());
    throw;
  }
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
      // Files of the single-file layout carry their history inline and never
      // call this; the others read theirs only when something needs it.
      const std::string history = history_path(modelfile);
      return prophet::Model::from_json(json->as_text(), [history] {
        try {
          return read_whole_file(history);
        } catch (const std::exception& e) {
          throw std::runtime_error(fmt::format("model history file '{}': {}", history, e.what()));
        }
      });
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("model file '{}': {}", modelfile, e.what()));
    }
  }));
}

bool ProphetModel::predict(Timestamp ds, double y) const {
  const prophet::Model& m = *model_;
  if (m.settings().uncertainty_samples == 0) {
    throw std::runtime_error("the Prophet model has no uncertainty interval to judge with (uncertainty_samples is 0)");
  }
  const auto [lower, upper] = m.predict_interval(ds.ns);
  return y < lower || y > upper;
}

ForecastTable ProphetModel::forecast(std::int64_t period) const {
  const prophet::Model& m = *model_;
  // Times are nanoseconds in 64 bits, which end in the year 2262.
  const prophet::TimeNs last = m.last_date();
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
