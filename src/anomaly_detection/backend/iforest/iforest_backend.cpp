#include "anomaly_detection/backend/iforest/iforest_backend.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <typeinfo>

#include <fmt/format.h>

#include "iforest/iforest.hpp"
#include "series/atomic_file.hpp"
#include "series/file_names.hpp"
#include "series/settings_codec.hpp"

namespace virn {
namespace {

// Shared so that a cached pipeline can serve several loads.
class IForestModel final : public Model {
 public:
  explicit IForestModel(std::shared_ptr<const iforest::Pipeline> p) : pipeline(std::move(p)) {}
  std::shared_ptr<const iforest::Pipeline> pipeline;
};

const iforest::Pipeline& pipeline_of(const Model& model) {
  const auto* m = dynamic_cast<const IForestModel*>(&model);
  if (m == nullptr) throw std::invalid_argument("model given to the iforest backend was not made by it");
  return *m->pipeline;
}

// Which file, in which version: a model file is written once, through a
// rename, so a file with the same identity holds the same bytes.
struct FileIdentity {
  std::string path;
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t modified_ns;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{path, st.st_dev, st.st_ino, st.st_size,
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The pipelines this process loaded last. A consumer judges every sample of
// a series with the same model until the next refit, and parsing the
// pipeline file would otherwise cost more than reading the series' data.
// Keyed by the file's identity, so a replaced or damaged file is read anew
// (and fails anew).
class PipelineCache {
 public:
  std::shared_ptr<const iforest::Pipeline> load(const std::string& path) {
    const std::lock_guard<std::mutex> hold(mutex_);
    const std::optional<FileIdentity> id = identify(path);
    if (id) {
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == *id) {
          entries_.splice(entries_.begin(), entries_, it);
          return entries_.front().second;
        }
      }
    }
    // Missing or unreadable files fail inside the library with its message.
    auto pipeline = std::make_shared<const iforest::Pipeline>(iforest::Pipeline::load(path));
    if (id) {
      std::erase_if(entries_, [&](const auto& e) { return e.first.path == path; });
      entries_.emplace_front(*id, pipeline);
      if (entries_.size() > k_capacity) entries_.pop_back();
    }
    return pipeline;
  }

 private:
  static constexpr std::size_t k_capacity = 32;
  std::mutex mutex_;
  std::list<std::pair<FileIdentity, std::shared_ptr<const iforest::Pipeline>>> entries_;
};

PipelineCache& pipeline_cache() {
  static PipelineCache cache;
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

  auto pipeline = std::make_shared<const iforest::Pipeline>(iforest::Pipeline::fit(input, forest_params));
  return FittedModel{std::make_unique<IForestModel>(std::move(pipeline)), std::nullopt};
}

void IForestBackend::save_model(const std::string& modelfile, const Model& model, const Record& extra) const {
  const iforest::Pipeline& pipeline = pipeline_of(model);
  Record info{{"time", Timestamp::now()}};
  for (const auto& [key, value] : extra) info.set(key, value);
  // The info file goes first: a model whose pipeline file never arrived
  // then fails loudly at load instead of passing for "not fitted".
  settings_codec::write_file(modelfile, info);
  write_file_atomically(pipeline_path(modelfile), pipeline.serialize());
}

std::unique_ptr<Model> IForestBackend::load_model(const std::string& modelfile) const {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(modelfile, ec)) return nullptr;
  return std::make_unique<IForestModel>(pipeline_cache().load(pipeline_path(modelfile)));
}

bool IForestBackend::predict(const Model& model, Timestamp ds, double y) const {
  return pipeline_of(model).predict(ds.ns, y);
}

}  // namespace virn
