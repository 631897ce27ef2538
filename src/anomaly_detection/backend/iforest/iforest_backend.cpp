#include "anomaly_detection/backend/iforest/iforest_backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "anomaly_detection/backend/model_file_cache.hpp"
#include "iforest/iforest.hpp"
#include "series/atomic_file.hpp"
#include "series/file_names.hpp"
#include "series/settings_codec.hpp"

namespace virn {
namespace {

// A consumer judges every sample of a series with the same model until the
// next refit, and parsing the pipeline file would otherwise cost more than
// reading the series' data. A process keeps every pipeline it judged lately
// within a budget of memory; a pipeline weighs about what its file does
// (the trees' nodes, stored as they are held).
constexpr std::size_t k_cache_budget = std::size_t{32} << 20;

struct CachedPipeline {
  iforest::Pipeline pipeline;
  std::size_t bytes = 0;
};

ModelFileCache<CachedPipeline>& pipeline_cache() {
  static ModelFileCache<CachedPipeline> cache(std::numeric_limits<std::size_t>::max(), k_cache_budget,
                                              [](const CachedPipeline& p) { return p.bytes; });
  return cache;
}

iforest::ParamValue to_param(const std::string& name, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::boolean:
      return value.as_bool();
    case Value::Kind::integer:
      return value.as_int();
    case Value::Kind::real:
      return value.as_double();
    case Value::Kind::text:
      return value.as_text();
    default:
      throw std::invalid_argument(fmt::format("hyper-parameter \"{}\" holds a {}, which the forest does not take",
                                              name, kind_name(value.kind())));
  }
}

std::string pipeline_path(const std::string& modelfile) {
  return modelfile + std::string(file_names::k_pipeline_suffix);
}

}  // namespace

FittedModel IForestBackend::fit_and_validate_model(const frame::Frame& table, Duration /*min_train_period*/,
                                                   double sensitivity, const Record& params) const {
  std::map<std::string, iforest::ParamValue> named;
  for (const auto& [key, value] : params) {
    if (key == "contamination") {
      throw std::invalid_argument(
          "hyper-parameter \"contamination\" is not accepted: the series' sensitivity sets it");
    }
    named.emplace(key, to_param(key, value));
  }
  iforest::Params defaults;
  defaults.contamination = sensitivity / 2.0;
  const iforest::Params forest_params = iforest::Params::from_map(named, defaults);

  // Every column of the prepared table is an input: `ds` through the
  // pipeline's time features, the others (y, floor, cap) as they are.
  iforest::Table input;
  input.ds = table.ds();
  for (const frame::Column& column : table.columns()) {
    if (column.name == "y") {
      input.y = column.values;
    } else {
      input.extra.emplace_back(column.name, column.values);
    }
  }
  if (!table.has_column("y")) throw std::invalid_argument("prepared table has no column y");

  // Scoring a long history for the threshold is worth a few threads; more
  // than four gain little against the memory bandwidth they share.
  const int workers = static_cast<int>(std::min(4U, std::max(1U, std::thread::hardware_concurrency())));
  auto pipeline = std::make_shared<const iforest::Pipeline>(iforest::Pipeline::fit(input, forest_params, workers));
  return FittedModel{std::make_unique<IForestModel>(std::move(pipeline)), std::nullopt};
}

void IForestModel::save(const std::string& modelfile, const Record& extra) const {
  Record info{{"time", Timestamp::now()}};
  for (const auto& [key, value] : extra) info.set(key, value);
  // The info file goes first: a model whose pipeline file never arrived
  // then fails loudly at load instead of passing for "not fitted".
  settings_codec::write_file(modelfile, info);
  try {
    write_file_atomically(pipeline_path(modelfile), pipeline_->serialize());
  } catch (...) {
    // A model without its pipeline is no model: the failed save leaves the
    // folder as it found it.
    ::unlink(modelfile.c_str());
    throw;
  }
}

std::unique_ptr<Model> IForestBackend::load_model(const std::string& modelfile) const {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(modelfile, ec)) return nullptr;
  const std::string path = pipeline_path(modelfile);
  // Missing or unreadable files fail inside the library with its message.
  std::shared_ptr<const CachedPipeline> cached = pipeline_cache().load(path, [&] {
    iforest::Pipeline pipeline = iforest::Pipeline::load(path);
    std::error_code size_ec;
    const auto bytes = std::filesystem::file_size(path, size_ec);
    return CachedPipeline{std::move(pipeline), size_ec ? 0 : static_cast<std::size_t>(bytes)};
  });
  const iforest::Pipeline* pipeline = &cached->pipeline;
  return std::make_unique<IForestModel>(std::shared_ptr<const iforest::Pipeline>(std::move(cached), pipeline));
}

bool IForestModel::predict(Timestamp ds, double y) const { return pipeline_->predict(ds.ns, y); }

ForecastTable IForestModel::forecast(std::int64_t /*period*/) const {
  throw std::logic_error("backend \"iforest\" does not forecast");
}

}  // namespace virn
