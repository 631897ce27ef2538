#include "anomaly_detection/backend/iforest/iforest_backend.hpp"

#include <filesystem>
#include <map>
#include <stdexcept>
#include <typeinfo>

#include <fmt/format.h>

#include "iforest/iforest.hpp"
#include "series/atomic_file.hpp"
#include "series/file_names.hpp"
#include "series/settings_codec.hpp"

namespace virn {
namespace {

class IForestModel final : public Model {
 public:
  explicit IForestModel(iforest::Pipeline p) : pipeline(std::move(p)) {}
  iforest::Pipeline pipeline;
};

const IForestModel& as_iforest(const Model& model) {
  const auto* m = dynamic_cast<const IForestModel*>(&model);
  if (m == nullptr) throw std::invalid_argument("model given to the iforest backend was not made by it");
  return *m;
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

  return FittedModel{std::make_unique<IForestModel>(iforest::Pipeline::fit(input, forest_params)), std::nullopt};
}

void IForestBackend::save_model(const std::string& modelfile, const Model& model, const Record& extra) const {
  const IForestModel& m = as_iforest(model);
  Record info{{"time", Timestamp::now()}};
  for (const auto& [key, value] : extra) info.set(key, value);
  // The info file goes first: a model whose pipeline file never arrived
  // then fails loudly at load instead of passing for "not fitted".
  settings_codec::write_file(modelfile, info);
  write_file_atomically(pipeline_path(modelfile), m.pipeline.serialize());
}

std::unique_ptr<Model> IForestBackend::load_model(const std::string& modelfile) const {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(modelfile, ec)) return nullptr;
  return std::make_unique<IForestModel>(iforest::Pipeline::load(pipeline_path(modelfile)));
}

bool IForestBackend::predict(const Model& model, Timestamp ds, double y) const {
  return as_iforest(model).pipeline.predict(ds.ns, y);
}

}  // namespace virn
